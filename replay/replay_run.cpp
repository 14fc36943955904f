#include "replay/replay_run.h"

#include <cstdlib>
#include <cstring>

#include "app/status_log.h"
#include "control/detection.h"
#include "control/identification.h"
#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "link/frame_exchange.h"
#include "replay/replay_binding.h"
#include "update/programming.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool IsMark(const TraceEvent& e, const char* prefix) {
  return e.kind == TraceEvent::kMark && StartsWith(e.name, prefix);
}

// The logic's globals as a fresh program has them, except the adapter handle,
// which the cycle-start mark gives: the cycle closes an adapter left open.
void FreshLogic(bool adapterOpen) {
  ClearStatusLog();
  AdapterHandle = adapterOpen ? reinterpret_cast<AdapterHandleType>(1) : nullptr;
  adapterFault = 0;
  txLength = 0;
  rxCount = 0;
  skipEcho = 0;
  spinnerIndex = 0;
  DeviceInfo = {0, 0, 0, 0, 0};
  deferredLength = 0;
}

struct CycleSpan {
  size_t begin, end;  // calls in [begin, end)
  int endLine;        // the cycle-end mark's line, or one past the trace
  bool adapterOpen;
  bool hasResult;
  int result;         // from the cycle-end mark
  uint64_t startMicros;
};

std::vector<CycleSpan> Cycles(const std::vector<TraceEvent>& events) {
  std::vector<CycleSpan> out;
  const int pastEnd = events.empty() ? 1 : events.back().line + 1;
  bool marked = false;
  for (const TraceEvent& e : events) marked = marked || IsMark(e, "cycle-start");
  if (!marked) {
    out.push_back({0, events.size(), pastEnd, false, false, 0, events.empty() ? 0 : events[0].micros});
    return out;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (!IsMark(events[i], "cycle-start")) continue;
    CycleSpan span{i + 1, events.size(), pastEnd, events[i].name.find("adapter=open") != std::string::npos,
                   false, 0, events[i].micros};
    for (size_t k = i + 1; k < events.size(); ++k) {
      if (IsMark(events[k], "cycle-start")) {
        span.end = k;
        span.endLine = events[k].line;
        break;
      }
      if (IsMark(events[k], "cycle-end")) {
        span.end = k;
        span.endLine = events[k].line;
        const size_t eq = events[k].name.find("result=");
        if (eq != std::string::npos) {
          span.hasResult = true;
          span.result = std::atoi(events[k].name.c_str() + eq + 7);
        }
        break;
      }
    }
    out.push_back(span);
  }
  return out;
}

std::string ResultList(const std::vector<int>& results) {
  std::string out;
  for (int r : results) out += (out.empty() ? "" : " ") + std::to_string(r);
  return out;
}

}  // namespace

ReplayOutcome ReplayTrace(const std::vector<TraceEvent>& events) {
  ReplayOutcome outcome;
  const size_t before = ReplayCallsAnswered();
  for (const CycleSpan& span : Cycles(events)) {
    FreshLogic(span.adapterOpen);
    ReplayAnswerFrom(&events, span.begin, span.end, span.endLine, span.startMicros);
    int result = 0;
    try {
      result = RunUpdateCycle();
    } catch (const ReplayDiverged& d) {
      outcome.calls = ReplayCallsAnswered() - before;
      if (d.pastEnd && !span.hasResult && span.end == events.size()) {
        // The trace stops inside its last cycle (a run stopped by Ctrl+C or
        // killed, or a trace cut short): all of it was followed.
        outcome.matches = true;
        outcome.message = "replay matches: " + std::to_string(outcome.calls) +
                          " calls; the trace ends inside its cycle (stopped, or cut short)" +
                          (outcome.results.empty() ? "" : "; earlier results " + ResultList(outcome.results));
        return outcome;
      }
      outcome.line = d.line;
      outcome.message = "replay diverges at line " + std::to_string(d.line) + ": " + d.what;
      return outcome;
    }
    outcome.results.push_back(result);
    outcome.calls = ReplayCallsAnswered() - before;
    size_t next = ReplayCursor();
    while (next < span.end && events[next].kind == TraceEvent::kMark) ++next;
    if (next < span.end) {
      outcome.line = events[next].line;
      outcome.message = "replay diverges at line " + std::to_string(outcome.line) +
                        ": the run ended its cycle (result " + std::to_string(result) +
                        ") where the trace goes on with " +
                        DescribeCall(events[next].name, events[next].arguments);
      return outcome;
    }
    if (span.hasResult && span.result != result) {
      outcome.line = span.endLine;
      outcome.message = "replay diverges at line " + std::to_string(span.endLine) +
                        ": the trace's cycle ended with result " + std::to_string(span.result) +
                        ", the run's with " + std::to_string(result);
      return outcome;
    }
  }
  outcome.matches = true;
  outcome.message = "replay matches: " + std::to_string(outcome.calls) + " calls, " +
                    (outcome.results.size() == 1 ? "result " : std::to_string(outcome.results.size()) + " cycles, results ") +
                    ResultList(outcome.results);
  return outcome;
}
