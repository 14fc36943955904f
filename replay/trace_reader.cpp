#include "replay/trace_reader.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "link/line_trace.h"

std::string TraceEvent::Result(const std::string& key) const {
  for (const auto& [k, v] : results)
    if (k == key) return v;
  return "";
}

int TraceEvent::LineOfByte(size_t index) const {
  int line = this->line;
  for (const auto& [l, first] : byteLines)
    if (first <= index) line = l;
  return line;
}

std::string TraceUnquote(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() - 1) {
      if (value[i + 1] == 'x' && i + 3 < value.size() - 1) {
        out += static_cast<char>(std::strtoul(value.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        out += value[++i];
      }
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string DescribeCall(const std::string& name, const TraceFields& arguments) {
  std::string out = name;
  for (const auto& [k, v] : arguments) out += " " + k + "=" + v;
  return out;
}

namespace {

// key=value fields separated by spaces; a value in double quotes may hold
// spaces and escaped quotes.
bool SplitFields(const std::string& text, TraceFields* out) {
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && text[p] == ' ') ++p;
    if (p >= text.size()) break;
    const size_t eq = text.find('=', p);
    if (eq == std::string::npos) return false;
    const std::string key = text.substr(p, eq - p);
    if (key.empty() || key.find(' ') != std::string::npos) return false;
    size_t q = eq + 1;
    if (q < text.size() && text[q] == '"') {
      ++q;
      while (q < text.size() && text[q] != '"') q += text[q] == '\\' ? 2 : 1;
      if (q >= text.size()) return false;
      ++q;
    } else {
      while (q < text.size() && text[q] != ' ') ++q;
    }
    out->emplace_back(key, text.substr(eq + 1, q - eq - 1));
    p = q;
  }
  return true;
}

// "12.345" milliseconds with microseconds.
bool ParseTime(const std::string& text, uint64_t* micros) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || text.size() - dot != 4 || dot == 0) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  *micros = std::strtoull(text.substr(0, dot).c_str(), nullptr, 10) * 1000 +
            std::strtoull(text.substr(dot + 1).c_str(), nullptr, 10);
  return true;
}

}  // namespace

TraceReader::TraceReader(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {}

// One line of the file; false at its end, and for a last line without its
// newline, which is where a killed run's trace was cut.
bool TraceReader::RawLine(std::string* text) {
  if (!std::getline(in_, *text)) return false;
  ++rawLine_;
  if (in_.eof()) return false;
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return true;
}

// The next line worth reading, one line ahead: a line followed by the cut
// mark is left out with the mark.
bool TraceReader::NextLine(std::string* text, int* line) {
  for (;;) {
    if (!haveAhead_) {
      if (!RawLine(&ahead_)) return false;
      aheadLine_ = rawLine_;
    }
    *text = std::move(ahead_);
    *line = aheadLine_;
    haveAhead_ = RawLine(&ahead_);
    aheadLine_ = rawLine_;
    if (haveAhead_ && ahead_.rfind(kTraceCutMark, 0) == 0) {
      haveAhead_ = false;
      continue;
    }
    return true;
  }
}

// Parses one line into *event; bytes lines are added to the pending call.
bool TraceReader::Parse(const std::string& text, int line, TraceEvent* event, bool* isBytes) {
  *isBytes = false;
  auto bad = [&](const std::string& why) {
    error_ = name_ + ":" + std::to_string(line) + ": " + why;
    return false;
  };
  *event = TraceEvent();
  event->line = line;
  const size_t s1 = text.find(' ');
  if (s1 == std::string::npos || s1 + 2 > text.size()) return bad("expected a time and a kind");
  uint64_t micros = 0;
  if (!ParseTime(text.substr(0, s1), &micros)) return bad("bad time \"" + text.substr(0, s1) + "\"");
  const char kind = text[s1 + 1];
  const std::string rest = s1 + 3 <= text.size() ? text.substr(s1 + 3) : "";
  event->micros = micros;
  if (kind == 'M') {
    event->kind = TraceEvent::kMark;
    event->name = rest;
  } else if (kind == 'C') {
    const size_t arrow = rest.find(" -> ");
    if (arrow == std::string::npos) return bad("a call without \" -> status\"");
    const std::string left = rest.substr(0, arrow);
    const std::string right = rest.substr(arrow + 4);
    const size_t nameEnd = left.find(' ');
    event->name = left.substr(0, nameEnd);
    if (nameEnd != std::string::npos && !SplitFields(left.substr(nameEnd + 1), &event->arguments))
      return bad("bad arguments");
    const size_t statusEnd = right.find(' ');
    const std::string status = right.substr(0, statusEnd);
    if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos)
      return bad("bad status \"" + status + "\"");
    event->status = static_cast<uint32_t>(std::strtoul(status.c_str(), nullptr, 10));
    if (statusEnd != std::string::npos && !SplitFields(right.substr(statusEnd + 1), &event->results))
      return bad("bad results");
  } else if (kind == '>' || kind == '<') {
    *isBytes = true;
    if (!havePending_ || pending_.kind != TraceEvent::kCall ||
        pending_.name != (kind == '>' ? "AdapterWrite" : "AdapterRead"))
      return bad(std::string("bytes '") + kind + "' not after " + (kind == '>' ? "AdapterWrite" : "AdapterRead"));
    pending_.byteLines.emplace_back(line, pending_.bytes.size());
    for (size_t p = 0; p < rest.size();) {
      while (p < rest.size() && rest[p] == ' ') ++p;
      if (p >= rest.size()) break;
      if (p + 2 > rest.size() || (p + 2 < rest.size() && rest[p + 2] != ' '))
        return bad("bytes must be two hex digits each");
      char* end = nullptr;
      const std::string hex = rest.substr(p, 2);
      const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 2) return bad("bad byte \"" + hex + "\"");
      pending_.bytes.push_back(static_cast<uint8_t>(v));
      p += 2;
    }
  } else {
    return bad(std::string("unknown kind '") + kind + "'");
  }
  return true;
}

bool TraceReader::Next(TraceEvent* event) {
  if (!error_.empty()) return false;
  std::string text;
  int line = 0;
  // A call is handed out once the line after its bytes is read.
  while (NextLine(&text, &line)) {
    lineRead_ = line;
    TraceEvent parsed;
    bool isBytes = false;
    if (text.rfind(kTraceHeader, 0) == 0) {
      parsed.kind = TraceEvent::kOpened;
      parsed.line = line;
    } else if (text.empty() || text[0] == '#') {
      continue;
    } else if (!Parse(text, line, &parsed, &isBytes)) {
      havePending_ = false;
      return false;
    } else if (isBytes) {
      continue;
    }
    const bool handOut = havePending_;
    if (handOut) *event = std::move(pending_);
    pending_ = std::move(parsed);
    havePending_ = true;
    if (handOut) return true;
  }
  if (!havePending_) return false;
  *event = std::move(pending_);
  havePending_ = false;
  return true;
}

std::string ReadTrace(const std::string& path, std::vector<TraceEvent>* events) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open the trace " + path;
  return ReadTraceFrom(in, path, events);
}

std::string ReadTraceFrom(std::istream& in, const std::string& path, std::vector<TraceEvent>* events) {
  events->clear();
  TraceReader reader(in, path);
  for (TraceEvent e; reader.Next(&e);) events->push_back(std::move(e));
  return reader.error();
}
