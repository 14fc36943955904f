// A small strict JSON reader for the tests: the whole text must be one value
// (RFC 8259 grammar, no trailing bytes), parsed into a tree the tests can query.
#pragma once
#include <map>
#include <string>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;
  std::vector<std::string> order;  // member names as they came

  // The member `name`; a null value when absent or not an object.
  const JsonValue& operator[](const std::string& name) const;
  const JsonValue& operator[](size_t index) const;
  bool Has(const std::string& name) const { return members.count(name) != 0; }
};

// Parses `text`. Returns true and fills *out, or false with *error saying
// where and why.
bool ParseJson(const std::string& text, JsonValue* out, std::string* error);
