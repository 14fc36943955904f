// Replaying a trace against the update logic: each recorded cycle (between
// its cycle-start and cycle-end marks) is run again with the adapter answered
// from the trace, until the run and the trace part or every cycle matched.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "replay/trace_reader.h"
#include "station/status_follow.h"

struct ReplayOutcome {
  bool matches = false;
  int line = 0;             // where the run diverges; 0 when it matches
  size_t calls = 0;         // adapter calls the run made that matched the trace
  std::vector<int> results; // each replayed cycle's result, in order
  // One line: "replay matches: N calls, result R" or
  // "replay diverges at line L: what the trace has; what the run did".
  std::string message;
};

// Runs the logic against the trace's events as `next` gives them, one cycle at
// a time: only the cycle being replayed is held (a trace without cycle marks
// is one cycle). Front-end calls outside the cycles are not replayed. A cycle
// without its end mark that a later run's part follows (a run stopped or
// killed, then restarted on the same file) matches when the run followed all
// of it. `next` returns false at the end of the trace.
ReplayOutcome ReplayTraceFrom(const std::function<bool(TraceEvent*)>& next);

// Shows the status log's changes as the replayed run makes them (--log).
void ReplayShowLog(void (*show)(StatusChange change, const char* text));

// The same over events read beforehand.
ReplayOutcome ReplayTrace(const std::vector<TraceEvent>& events);
