// Fuzz target: a trace from the field is untrusted input. The bytes are read
// as a trace and, when they parse, replayed against the whole update logic.
// Checks:
//   - the reader either accepts the text or names a line of it;
//   - the replay ends (every call the logic makes consumes a line) with one
//     line that says it matches, or names a trace line that exists (or the
//     one just past the end) where the run diverges.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "replay/replay_run.h"
#include "replay/trace_reader.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_trace_replay: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 0;  // whole lines; a last one without its newline is not read
  for (char c : text) lines += c == '\n';

  std::istringstream in(text);
  std::vector<TraceEvent> events;
  const std::string error = ReadTraceFrom(in, "t", &events);
  if (!error.empty()) {
    int line = 0;
    if (std::sscanf(error.c_str(), "t:%d: ", &line) != 1 || line < 1 || line > lines)
      Fail("a rejected trace must name one of its lines", error);
    return 0;
  }
  const ReplayOutcome outcome = ReplayTrace(events);
  if (outcome.matches) {
    if (outcome.message.rfind("replay matches: ", 0) != 0 || outcome.line != 0)
      Fail("a match says so", outcome.message);
  } else {
    const std::string head = "replay diverges at line " + std::to_string(outcome.line) + ": ";
    if (outcome.message.rfind(head, 0) != 0) Fail("a divergence names its line", outcome.message);
    if (outcome.line < 1 || outcome.line > lines + 1) Fail("the line exists", outcome.message);
  }
  if (outcome.message.find('\n') != std::string::npos) Fail("one line", outcome.message);
  return 0;
}
