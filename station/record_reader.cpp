#include "station/record_reader.h"

#include <cstdio>
#include <nlohmann/json.hpp>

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

const std::string* StringField(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool IdNumber(const Json& identity, const char* key, uint32_t* out) {
  const auto it = identity.find(key);
  if (it == identity.end() || !it->is_number_unsigned()) return false;
  const uint64_t value = it->get<uint64_t>();
  if (value > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(value);
  return true;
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
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  *millis = ((days * 24 + hour) * 60 + minute) * 60000 + int64_t{second} * 1000 + ms;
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

int ParseRecordLine(const std::string& line, RecordedCycle* out, std::string* why) {
  const Json record = Json::parse(line, nullptr, false);
  if (record.is_discarded()) {
    *why = "not JSON";
    return -1;
  }
  if (!record.is_object()) {
    *why = "not a record (no JSON object)";
    return -1;
  }
  const auto v = record.find("v");
  if (v == record.end() || !v->is_number_integer()) {
    *why = "not a record (no \"v\")";
    return -1;
  }
  if (v->get<int64_t>() != 1) return 0;

  const std::string* start = StringField(record, "start");
  const std::string* end = StringField(record, "end");
  const auto result = record.find("result");
  const auto devices = record.find("devices");
  if (start == nullptr || end == nullptr || !ParseUtcMillis(*start, &out->startMs) ||
      !ParseUtcMillis(*end, &out->endMs)) {
    *why = "not a record (no \"start\" and \"end\" time)";
    return -1;
  }
  if (result == record.end() || !result->is_number_integer() || devices == record.end() || !devices->is_array()) {
    *why = "not a record (no \"result\" or \"devices\")";
    return -1;
  }
  const int64_t code = result->get<int64_t>();
  if (code < INT32_MIN || code > INT32_MAX) {
    *why = "not a record (\"result\" out of range)";
    return -1;
  }
  out->end = *end;
  out->result = static_cast<int>(code);
  const auto duration = record.find("duration_ms");
  out->durationMs = duration != record.end() && duration->is_number_unsigned() &&
                            duration->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
                        ? static_cast<int64_t>(duration->get<uint64_t>())
                        : -1;
  const std::string* host = StringField(record, "host");
  const std::string* adapter = StringField(record, "adapter");
  const std::string* text = StringField(record, "result_text");
  out->host = host != nullptr ? Bytes(*host) : "";
  out->adapter = adapter != nullptr ? Bytes(*adapter) : "";
  out->resultText = text != nullptr ? *text : "";
  out->devices.clear();
  for (const Json& device : *devices) {
    const auto before = device.is_object() ? device.find("before") : device.end();
    RecordedDevice seen;
    if (before == device.end() || !before->is_object() || !IdNumber(*before, "id_a", &seen.idA) ||
        !IdNumber(*before, "id_b", &seen.idB)) {
      *why = "not a record (a device without its ID numbers)";
      return -1;
    }
    const std::string* state = StringField(device, "state");
    seen.state = state != nullptr ? *state : "";
    const auto image = device.find("image");
    if (image != device.end() && image->is_object()) {
      const std::string* name = StringField(*image, "name");
      if (name != nullptr) seen.imageName = *name;
    }
    out->devices.push_back(std::move(seen));
  }
  return 1;
}

ReadCounts ReadRecords(std::istream& in, const std::string& name,
                       const std::function<void(const RecordedCycle&)>& onRecord,
                       const ReadDiagnostic& diagnostic) {
  ReadCounts counts;
  RecordedCycle record;
  record.file = name;
  std::string line, why;
  uint64_t number = 0;
  bool firstSeen = false;
  while (std::getline(in, line)) {
    ++number;
    const bool torn = in.eof();  // the last line, without its newline
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      ++counts.blank;
      continue;
    }
    const int parsed = ParseRecordLine(line, &record, &why);
    const std::string where = name + ":" + std::to_string(number) + ": ";
    if (parsed < 0 && torn) {
      ++counts.tornTail;
      diagnostic(where + "the last line is cut short (a write torn by a crash?): skipped", true);
      break;
    }
    if (parsed < 0 && !firstSeen && why == "not JSON") {
      counts.notRecordFile = true;
      ++counts.bad;
      diagnostic(where + "not a record file (the first line is not JSON): skipped", false);
      break;
    }
    firstSeen = true;
    if (parsed < 0) {
      ++counts.bad;
      diagnostic(where + why + ": skipped", false);
    } else if (parsed == 0) {
      ++counts.unknownVersion;
      diagnostic(where + "a record of an unknown format version (a newer lormix?): skipped", true);
    } else {
      record.line = number;
      ++counts.records;
      onRecord(record);
    }
  }
  return counts;
}
