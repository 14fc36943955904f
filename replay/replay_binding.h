// The adapter and host seams bound to a recorded trace: each adapter call the
// logic makes must be the trace's next call, with the same arguments and, for
// a write, the same bytes; it is answered with what the trace says came back.
// Time is virtual: sleeps advance it, and each call brings it up to the time
// the trace gives that call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/trace_reader.h"

// Thrown by the seams where the run leaves the trace.
struct ReplayDiverged {
  int line;          // trace line where the run and the trace part
  std::string what;  // one line: what the trace has and what the run did
  bool pastEnd;      // the run wanted a call after the last one of its part
};

// Answer from events [begin, end); `endLine` is the line where that part of
// the trace ends (its cycle-end mark, or one past the last line). The clock
// starts at `startMicros`.
void ReplayAnswerFrom(const std::vector<TraceEvent>* events, size_t begin, size_t end, int endLine,
                      uint64_t startMicros);

// Where the next call will be looked for; the calls answered so far in all.
size_t ReplayCursor();
size_t ReplayCallsAnswered();

// Called at every repaint request the logic makes (null: none).
void ReplaySetRepaintHook(void (*hook)());
