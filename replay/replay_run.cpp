#include "replay/replay_run.h"

#include <cstdlib>
#include <cstring>

#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "host/host_services.h"
#include "replay/replay_binding.h"
#include "station/recorded_cycle.h"
#include "station/update_record.h"
#include "station/verify_commit.h"
#include "control/logic_reset.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool IsMark(const TraceEvent& e, const char* prefix) {
  return e.kind == TraceEvent::kMark && StartsWith(e.name, prefix);
}

// The command's verify step asks the record what each cycle committed: the
// record listens to the cycle's events here as it did in the run; --log's
// display follows the log.
char replayWindow;
void (*logShown)(StatusChange, const char*) = nullptr;
void OnLogChange(StatusChange change, const char* text) {
  if (logShown != nullptr) logShown(change, text);
}
void FollowLog() { StatusFollow(OnLogChange); }

// The logic's globals as a fresh program has them, except the window (the
// log repaints to it, and it sees the log cleared) and the adapter handle,
// which the cycle-start mark gives: the cycle closes an adapter left open.
void FreshLogic(bool adapterOpen) {
  ResetLogicState();
  mainWindow = &replayWindow;
  HostRequestRepaint(mainWindow);
  if (adapterOpen) AdapterHandle = reinterpret_cast<AdapterHandleType>(1);
}


// One cycle of the trace: its calls (and marks), held while it is replayed.
struct Cycle {
  std::vector<TraceEvent> events;
  int endLine = 0;  // the line that ended it, or one past the trace
  bool adapterOpen = false;
  bool hasResult = false;
  int result = 0;  // from the cycle-end mark
  bool atEnd = false;  // ended by the end of the trace
  uint64_t startMicros = 0;
};

// The verify step's mark among the marks that follow the cycle's last call.
bool VerifyFollows(const Cycle& c) {
  for (size_t i = ReplayCursor(); i < c.events.size() && c.events[i].kind == TraceEvent::kMark; ++i)
    if (IsMark(c.events[i], "verify")) return true;
  return false;
}

std::string ResultList(const std::vector<int>& results) {
  std::string out;
  for (int r : results) out += (out.empty() ? "" : " ") + std::to_string(r);
  return out;
}

// Replays one cycle into *outcome. Returns false once the outcome is final.
bool ReplayCycle(const Cycle& c, size_t before, ReplayOutcome* outcome, int* cutCycles) {
  FreshLogic(c.adapterOpen);
  ReplayAnswerFrom(&c.events, 0, c.events.size(), c.endLine, c.startMicros);
  int result = 0;
  RecordBeginCycle();
  try {
    result = RunUpdateCycle();
    if (VerifyFollows(c)) result = VerifyCommits(result);
  } catch (const ReplayDiverged& d) {
    outcome->calls = ReplayCallsAnswered() - before;
    if (d.pastEnd && !c.hasResult) {
      // The trace stops inside this cycle (a run stopped by Ctrl+C or
      // killed, or a trace cut short): all of it was followed. A later run
      // may have appended its own cycles.
      if (!c.atEnd) {
        ++*cutCycles;
        return true;
      }
      outcome->matches = true;
      outcome->message = "replay matches: " + std::to_string(outcome->calls) +
                         " calls; the trace ends inside its cycle (stopped, or cut short)" +
                         (outcome->results.empty() ? "" : "; earlier results " + ResultList(outcome->results));
      return false;
    }
    outcome->line = d.line;
    outcome->message = "replay diverges at line " + std::to_string(d.line) + ": " + d.what;
    return false;
  }
  std::string record;
  RecordEndCycle(result, &record);
  outcome->results.push_back(result);
  outcome->calls = ReplayCallsAnswered() - before;
  size_t next = ReplayCursor();
  while (next < c.events.size() && c.events[next].kind == TraceEvent::kMark) ++next;
  if (next < c.events.size()) {
    outcome->line = c.events[next].line;
    outcome->message = "replay diverges at line " + std::to_string(outcome->line) +
                       ": the run ended its cycle (result " + std::to_string(result) +
                       ") where the trace goes on with " +
                       DescribeCall(c.events[next].name, c.events[next].arguments);
    return false;
  }
  if (c.hasResult && c.result != result) {
    outcome->line = c.endLine;
    outcome->message = "replay diverges at line " + std::to_string(c.endLine) +
                       ": the trace's cycle ended with result " + std::to_string(c.result) + ", the run's with " +
                       std::to_string(result);
    return false;
  }
  return true;
}

}  // namespace

ReplayOutcome ReplayTraceFrom(const std::function<bool(TraceEvent*)>& next) {
  ReplaySetRepaintHook(FollowLog);
  ReplayOutcome outcome;
  const size_t before = ReplayCallsAnswered();
  int cutCycles = 0;
  bool marked = false;     // a cycle-start was seen: calls outside cycles are the front end's
  std::vector<TraceEvent> unmarked;  // the whole trace while it has no cycle marks
  Cycle cycle;
  bool inCycle = false;
  int lastLine = 0;
  // Replays the cycle held and lets it go.
  auto finish = [&](int endLine, bool atEnd) {
    inCycle = false;
    cycle.endLine = endLine;
    cycle.atEnd = atEnd;
    const bool goOn = ReplayCycle(cycle, before, &outcome, &cutCycles);
    cycle = Cycle();
    return goOn;
  };
  for (TraceEvent e; next(&e);) {
    lastLine = e.line;
    if (IsMark(e, "cycle-start") || e.kind == TraceEvent::kOpened) {
      // A cycle without its end: its run was stopped or killed.
      if (inCycle && !finish(e.line, false)) return outcome;
      if (e.kind == TraceEvent::kOpened) continue;
      marked = true;
      unmarked = std::vector<TraceEvent>();
      inCycle = true;
      cycle.adapterOpen = e.name.find("adapter=open") != std::string::npos;
      cycle.startMicros = e.micros;
      continue;
    }
    if (inCycle && IsMark(e, "cycle-end")) {
      const size_t eq = e.name.find("result=");
      if (eq != std::string::npos) {
        cycle.hasResult = true;
        cycle.result = std::atoi(e.name.c_str() + eq + 7);
      }
      if (!finish(e.line, false)) return outcome;
    } else if (inCycle) {
      cycle.events.push_back(std::move(e));
    } else if (!marked) {
      unmarked.push_back(std::move(e));
    }
  }
  if (inCycle && !finish(lastLine + 1, true)) return outcome;
  if (!marked) {
    cycle.events = std::move(unmarked);
    cycle.startMicros = cycle.events.empty() ? 0 : cycle.events[0].micros;
    if (!finish(lastLine + 1, true)) return outcome;
  }
  outcome.matches = true;
  outcome.message = "replay matches: " + std::to_string(outcome.calls) + " calls, " +
                    (outcome.results.size() == 1 ? "result " : std::to_string(outcome.results.size()) + " cycles, results ") +
                    ResultList(outcome.results) +
                    (cutCycles > 0 ? "; " + std::to_string(cutCycles) + " cycle(s) cut short (stopped or killed)" : "");
  return outcome;
}

void ReplayShowLog(void (*show)(StatusChange change, const char* text)) { logShown = show; }

ReplayOutcome ReplayTrace(const std::vector<TraceEvent>& events) {
  size_t i = 0;
  return ReplayTraceFrom([&](TraceEvent* e) {
    if (i >= events.size()) return false;
    *e = events[i++];
    return true;
  });
}
