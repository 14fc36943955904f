#include "records/record_reader.h"

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "records/parse_ahead.h"

namespace {

using Json = nlohmann::json;

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The writer puts each byte of a host name or serial number in as one
// character (U+0000..U+00FF); this gives the bytes back. A text with other
// characters (not written by lormix) stays as it is.
std::string Bytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      out += text[i];
    } else if ((u == 0xC2 || u == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char>((u & 0x03) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      return text;
    }
  }
  return out;
}

}  // namespace

bool ParseUtcMillis(const std::string& text, int64_t* millis) {
  // Exactly the form the writer uses; anything else is no time of ours.
  static const char kForm[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != sizeof kForm - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kForm[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), ms = num(20, 3);
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // Year 0000 is no year of the writer's clock, nor one a database takes.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59)
    return false;  // the writer's clock never gives these: no time of ours
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  *millis = ((days * 24 + hour) * 60 + minute) * 60000 + int64_t{second} * 1000 + ms;
  return true;
}

bool DropByteOrderMark(std::string* line) {
  if (line->rfind("\xEF\xBB\xBF", 0) != 0) return false;
  line->erase(0, 3);
  return true;
}

std::string FormatUtcMillis(int64_t millis) {
  int64_t days = millis >= 0 ? millis / 86400000 : (millis - 86399999) / 86400000;
  int64_t rest = millis - days * 86400000;
  // Civil date from days (the inverse of DaysFromCivil).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return text;
}

namespace {

// Picks the fields the report needs from the parser's events, without
// building the document: a record file is read at hundreds of thousands of
// lines a second. Where a field is in a record is known by the nesting:
// 1 the record, 2 its devices array, 3 a device, 4 a device's identity or image.
// A field counts only where every level above it is the container the
// record has there: keys met in other objects or arrays never reach a device.
struct RecordFields final : nlohmann::json_sax<Json> {
  RecordedCycle* out;
  int depth = 0;
  uint32_t objects = 0;  // bit d: the container at depth d+1 is an object
  bool topIsObject = false;
  std::string topKey, deviceKey, innerKey;
  bool inDevices = false;
  bool haveV = false, haveStart = false, haveEnd = false, haveResult = false, haveDevices = false;
  bool badTime = false, badResult = false, badDevice = false;
  int64_t v = 0;
  std::string start, end;
  bool idA = false, idB = false;

  explicit RecordFields(RecordedCycle* record) : out(record) {
    out->devices.clear();
    out->id.clear();
    out->durationMs = -1;
    out->host.clear();
    out->adapter.clear();
    out->resultText.clear();
  }

  bool Object(int level) const { return level < 32 && (objects >> level & 1) != 0; }
  // Inside a device: the record, its devices array, one device object.
  bool InDevice() const { return inDevices && Object(0) && !Object(1) && Object(2); }
  // Inside an object of a device (its identity or image).
  bool InDeviceObject() const { return InDevice() && Object(3); }

  // A number at `depth`; `exact` false for a negative or fractional one.
  void Number(uint64_t value, bool negative, bool integer) {
    if (depth == 1) {
      if (topKey == "v") {
        // Only 1 is read; any other v, however large, is a format not known.
        haveV = integer;
        v = negative || value > INT64_MAX ? -1 : static_cast<int64_t>(value);
      } else if (topKey == "result") {
        haveResult = integer && value <= (negative ? uint64_t{1} << 31 : INT32_MAX);
        badResult = !haveResult;
        if (haveResult) out->result = negative ? -static_cast<int>(value - 1) - 1 : static_cast<int>(value);
      } else if (topKey == "duration_ms") {
        out->durationMs = !negative && integer && value <= INT64_MAX ? static_cast<int64_t>(value) : -1;
      }
    } else if (depth == 4 && InDeviceObject() && deviceKey == "before" && (innerKey == "id_a" || innerKey == "id_b")) {
      const bool ok = !negative && integer && value <= 0xFFFFFFFFu;
      (innerKey == "id_a" ? idA : idB) = ok;
      if (ok) (innerKey == "id_a" ? out->devices.back().idA : out->devices.back().idB) = static_cast<uint32_t>(value);
    }
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t value) override {
    Number(value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), value < 0, true);
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    Number(value, false, true);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    Number(0, true, false);
    return true;
  }
  bool string(string_t& value) override {
    if (depth == 1) {
      if (topKey == "start") haveStart = true, start = std::move(value);
      else if (topKey == "end") haveEnd = true, end = std::move(value);
      else if (topKey == "host") out->host = Bytes(value);
      else if (topKey == "adapter") out->adapter = Bytes(value);
      else if (topKey == "result_text") out->resultText = std::move(value);
      else if (topKey == "id") out->id = std::move(value);
    } else if (depth == 3 && InDevice() && deviceKey == "state") {
      out->devices.back().state = std::move(value);
    } else if (depth == 3 && InDevice() && deviceKey == "verify") {
      out->devices.back().verify = std::move(value);
    } else if (depth == 4 && InDeviceObject() && deviceKey == "image" && innerKey == "name") {
      out->devices.back().imageName = std::move(value);
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth == 0) topIsObject = true;
    if (depth == 2 && inDevices) {
      out->devices.emplace_back();
      idA = idB = false;
      deviceKey.clear();
    }
    if (depth == 3 && inDevices) innerKey.clear();
    if (depth < 32) objects |= uint32_t{1} << depth;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    if (depth == 2 && InDevice() && !(idA && idB)) badDevice = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1 && Object(0) && topKey == "devices") inDevices = haveDevices = true;
    if (depth == 2 && inDevices) badDevice = true;  // a device that is no object
    if (depth < 32) objects &= ~(uint32_t{1} << depth);
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    if (depth == 1) inDevices = false;
    return true;
  }
  bool key(string_t& name) override {
    if (depth == 1) topKey = std::move(name);
    else if (depth == 3) deviceKey = std::move(name);
    else if (depth == 4) innerKey = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

int ParseRecordLine(const std::string& line, RecordedCycle* out, std::string* why) {
  RecordFields fields(out);
  if (!Json::sax_parse(line, &fields, Json::input_format_t::json, true, false)) {
    *why = "not JSON";
    return -1;
  }
  if (!fields.topIsObject) {
    *why = "not a record (no JSON object)";
    return -1;
  }
  if (!fields.haveV) {
    *why = "not a record (no \"v\")";
    return -1;
  }
  if (fields.v != 1 && fields.v != 2) return 0;  // 2: with the verify step's `verify`
  if (!fields.haveStart || !fields.haveEnd || !ParseUtcMillis(fields.start, &out->startMs) ||
      !ParseUtcMillis(fields.end, &out->endMs)) {
    *why = "not a record (no \"start\" and \"end\" time)";
    return -1;
  }
  if (!fields.haveResult || !fields.haveDevices) {
    *why = fields.badResult ? "not a record (\"result\" out of range)" : "not a record (no \"result\" or \"devices\")";
    return -1;
  }
  if (fields.badDevice) {
    *why = "not a record (a device without its ID numbers)";
    return -1;
  }
  out->end = std::move(fields.end);
  return 1;
}

uint64_t LineContent(std::string_view line, int64_t endMs) {
  uint64_t content = std::hash<std::string_view>{}(line);
  // A 32-bit hash alone would meet another record's among millions.
  if constexpr (sizeof(size_t) < 8) content = content << 32 ^ static_cast<uint64_t>(endMs);
  return content;
}

ReadCounts ReadRecords(std::istream& in, const std::string& name,
                       const std::function<void(const RecordedCycle&)>& onRecord,
                       const ReadDiagnostic& diagnostic) {
  struct Line : ParsedLine {
    uint64_t number = 0;
    bool torn = false;  // the last line, without its newline
  };
  ReadCounts counts;
  uint64_t number = 0;
  bool firstSeen = false;
  const std::function<bool(Line&)> next = [&](Line& item) {
    if (!std::getline(in, item.line)) return false;
    item.number = ++number;
    item.torn = in.eof();
    if (!item.line.empty() && item.line.back() == '\r') item.line.pop_back();
    DropByteOrderMark(&item.line);
    return true;
  };
  const std::function<bool(Line&)> take = [&](Line& item) {
    if (item.line.empty()) {
      ++counts.blank;
      return true;
    }
    const int parsed = item.parsed;
    auto where = [&] { return name + ":" + std::to_string(item.number) + ": "; };
    if (parsed < 0 && item.torn) {
      ++counts.tornTail;
      diagnostic(where() + "the last line is cut short (a write torn by a crash?): skipped", true);
      return false;
    }
    if (parsed < 0 && !firstSeen && item.why == "not JSON") {
      counts.notRecordFile = true;
      ++counts.bad;
      diagnostic(where() + "not a record file (the first line is not JSON): skipped", false);
      return false;
    }
    firstSeen = true;
    if (parsed < 0) {
      ++counts.bad;
      diagnostic(where() + item.why + ": skipped", false);
    } else if (parsed == 0) {
      ++counts.unknownVersion;
      diagnostic(where() + "a record of an unknown format version (a newer lormix?): skipped", true);
    } else {
      RecordedCycle& record = item.record;
      record.file = name;
      record.line = item.number;
      record.content = LineContent(item.line, record.endMs);
      ++counts.records;
      onRecord(record);
    }
    return true;
  };
  // Up to the first line that is not blank one at a time: a file that is no
  // record file is read no further than that line.
  Line first;
  for (;;) {
    if (!next(first)) return counts;
    if (!first.line.empty()) break;
    ++counts.blank;
  }
  first.parsed = ParseRecordLine(first.line, &first.record, &first.why);
  if (!take(first)) return counts;
  ParseAhead<Line>(next, take);
  return counts;
}
