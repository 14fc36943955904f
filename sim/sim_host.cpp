// Binds the host seam to the simulated world's virtual clock.
#include "sim/sim_host.h"

#include "host/host_services.h"
#include "link/line_trace.h"

namespace sim {

static VirtualClock virtualClock;

HostRecord& TheHost() {
  static HostRecord record;
  return record;
}

World& ResetSimulation() {
  virtualClock = VirtualClock();
  TheWorld().Reset(&virtualClock);
  TheHost() = HostRecord();
  return TheWorld();
}

static void CheckDeadline() {
  if (TheWorld().Now() >= TheHost().deadline) throw DeadlineReached{};
}

}  // namespace sim

using sim::TheHost;
using sim::TheWorld;

// The trace's clock is the world's (sim_adapter.cpp): on the real clock a
// millisecond may begin between this read and the next call, so the trace is
// told the moment of the read, from the same reading of the clock.
uint32_t HostTickCount() {
  sim::CheckDeadline();
  const sim::Nanos now = TheWorld().Now();
  TraceClockRead(now / 1000);
  return TheWorld().TickCountAt(now);
}

void HostSleep(uint32_t milliseconds) {
  ++TheHost().sleeps;
  if (milliseconds > 1) TheHost().pauseMs += milliseconds;
  TheWorld().SleepMs(milliseconds);
  TraceClockForget();
  sim::CheckDeadline();
}

void HostRequestRepaint(void* window) {
  (void)window;
  auto& host = TheHost();
  ++host.repaintRequests;
  if (host.onRepaint) host.onRepaint();
}

int HostAskQuestion(void* owner, const char* text, const char* caption) {
  auto& host = TheHost();
  host.questions.push_back({TheWorld().Now(), owner, text, caption});
  if (host.answers.empty()) return 7;
  int answer = host.answers.front();
  host.answers.pop_front();
  return answer;
}

void HostPostCommand(void* window, uint32_t command) {
  TheHost().posted.push_back({TheWorld().Now(), window, command});
}
