#include "tests/station/json_value.h"

#include <cctype>
#include <cstdlib>

namespace {

const JsonValue kAbsent;

struct Reader {
  const std::string& s;
  size_t p = 0;
  std::string error;

  bool Fail(const std::string& why) {
    if (error.empty()) error = "at byte " + std::to_string(p) + ": " + why;
    return false;
  }
  void Space() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  bool Literal(const char* word) {
    const std::string w(word);
    if (s.compare(p, w.size(), w) != 0) return Fail("expected " + w);
    p += w.size();
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool String(std::string* out) {
    if (p >= s.size() || s[p] != '"') return Fail("expected a string");
    ++p;
    for (;;) {
      if (p >= s.size()) return Fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s[p++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control character in a string");
      if (c >= 0x80) return Fail("byte above 0x7F (the record writes ASCII only)");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (p >= s.size()) return Fail("unterminated escape");
      const char e = s[p++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (p + 4 > s.size()) return Fail("short \\u escape");
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = Hex(s[p + k]);
            if (h < 0) return Fail("bad \\u escape");
            v = v * 16 + h;
          }
          p += 4;
          *out += v < 0x100 ? static_cast<char>(v) : '?';
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }
  bool Number(double* out) {
    const size_t start = p;
    if (p < s.size() && s[p] == '-') ++p;
    if (p >= s.size() || !isdigit(static_cast<unsigned char>(s[p]))) return Fail("bad number");
    if (s[p] == '0') ++p;
    else while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (p < s.size() && s[p] == '.') {
      ++p;
      if (p >= s.size() || !isdigit(static_cast<unsigned char>(s[p]))) return Fail("bad fraction");
      while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) ++p;
    }
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      ++p;
      if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
      if (p >= s.size() || !isdigit(static_cast<unsigned char>(s[p]))) return Fail("bad exponent");
      while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) ++p;
    }
    *out = std::strtod(s.substr(start, p - start).c_str(), nullptr);
    return true;
  }
  bool Value(JsonValue* v, int depth) {
    if (depth > 64) return Fail("nested too deep");
    Space();
    if (p >= s.size()) return Fail("expected a value");
    const char c = s[p];
    if (c == '{') {
      v->kind = JsonValue::kObject;
      ++p;
      Space();
      if (p < s.size() && s[p] == '}') return ++p, true;
      for (;;) {
        Space();
        std::string name;
        if (!String(&name)) return false;
        if (v->members.count(name)) return Fail("duplicate member " + name);
        Space();
        if (p >= s.size() || s[p] != ':') return Fail("expected ':'");
        ++p;
        if (!Value(&v->members[name], depth + 1)) return false;
        v->order.push_back(name);
        Space();
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        if (p < s.size() && s[p] == '}') return ++p, true;
        return Fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v->kind = JsonValue::kArray;
      ++p;
      Space();
      if (p < s.size() && s[p] == ']') return ++p, true;
      for (;;) {
        v->items.emplace_back();
        if (!Value(&v->items.back(), depth + 1)) return false;
        Space();
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        if (p < s.size() && s[p] == ']') return ++p, true;
        return Fail("expected ',' or ']'");
      }
    }
    if (c == '"') { v->kind = JsonValue::kString; return String(&v->text); }
    if (c == 't') { v->kind = JsonValue::kBool; v->boolean = true; return Literal("true"); }
    if (c == 'f') { v->kind = JsonValue::kBool; return Literal("false"); }
    if (c == 'n') { v->kind = JsonValue::kNull; return Literal("null"); }
    v->kind = JsonValue::kNumber;
    return Number(&v->number);
  }
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  auto it = members.find(name);
  return it == members.end() ? kAbsent : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return index < items.size() ? items[index] : kAbsent;
}

bool ParseJson(const std::string& text, JsonValue* out, std::string* error) {
  Reader r{text, 0, ""};
  *out = JsonValue();
  if (!r.Value(out, 0)) {
    *error = r.error;
    return false;
  }
  r.Space();
  if (r.p != text.size()) {
    *error = "at byte " + std::to_string(r.p) + ": bytes after the value";
    return false;
  }
  return true;
}
