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
  enum Kind { kCall, kMark } kind = kCall;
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

// Parses the trace at `path`. Returns "" and fills *events, or a one-line
// reason naming the line that cannot be read ("PATH:LINE: why"). A last line
// without its newline (the trace of a killed run) is left out.
std::string ReadTrace(const std::string& path, std::vector<TraceEvent>* events);

// The same from a stream; `name` stands for the path in the reasons.
std::string ReadTraceFrom(std::istream& in, const std::string& name, std::vector<TraceEvent>* events);

// The text inside a quoted trace value, its escapes undone.
std::string TraceUnquote(const std::string& value);

// "name key=value ..." as the trace writes it, for messages.
std::string DescribeCall(const std::string& name, const TraceFields& arguments);
