// Reading a line trace (docs/line-trace.md) into the calls it records, each
// with its trace line, for the replayer.
#pragma once
#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

using TraceFields = std::vector<std::pair<std::string, std::string>>;  // key, value as written

struct TraceEvent {
  // kOpened: a run's header (kTraceHeader): a new part of the file, its
  // times counted from its own origin.
  enum Kind { kCall, kMark, kOpened } kind = kCall;
  int line = 0;          // 1-based line of the trace file
  uint64_t micros = 0;   // its time
  std::string name;      // call name, or the mark's text
  TraceFields arguments;
  uint32_t status = 0;
  TraceFields results;
  // Bytes written (AdapterWrite) or read (AdapterRead), with the trace line
  // each run of them came from.
  std::vector<uint8_t> bytes;
  std::vector<std::pair<int, size_t>> byteLines;  // line, index of its first byte

  // The value of `key` among the results ("" when absent).
  std::string Result(const std::string& key) const;
  // The trace line that holds byte `index`.
  int LineOfByte(size_t index) const;
};

// Reads a trace one event at a time, so that a day's trace needs no more
// memory than its longest call. A line a killed run cut is left out: the
// last one when it has no newline, and one that the next run's append marked
// (kTraceCutMark).
class TraceReader {
 public:
  // `name` stands for the file in the reasons.
  TraceReader(std::istream& in, std::string name);
  // The next event: a call with all its bytes, a mark, or a run's header.
  // Returns false at the end of the trace, or at a line it cannot read;
  // then error() says which and why.
  bool Next(TraceEvent* event);
  // "" unless Next stopped at an unreadable line: "NAME:LINE: why".
  const std::string& error() const { return error_; }
  // The number of the last line read.
  int line() const { return lineRead_; }

 private:
  bool RawLine(std::string* text);
  bool NextLine(std::string* text, int* line);
  bool Parse(const std::string& text, int line, TraceEvent* event, bool* isBytes);
  std::istream& in_;
  std::string name_, error_;
  int rawLine_ = 0, lineRead_ = 0;
  bool haveAhead_ = false;
  std::string ahead_;
  int aheadLine_ = 0;
  bool havePending_ = false;
  TraceEvent pending_;
};

// Parses the whole trace at `path`. Returns "" and fills *events, or a one-line
// reason naming the line that cannot be read ("PATH:LINE: why").
std::string ReadTrace(const std::string& path, std::vector<TraceEvent>* events);

// The same from a stream; `name` stands for the path in the reasons.
std::string ReadTraceFrom(std::istream& in, const std::string& name, std::vector<TraceEvent>* events);

// The text inside a quoted trace value, its escapes undone.
std::string TraceUnquote(const std::string& value);

// "name key=value ..." as the trace writes it, for messages.
std::string DescribeCall(const std::string& name, const TraceFields& arguments);
