// The host seam on POSIX for the command-line front end: a monotonic
// millisecond counter, nanosleep, the status log and the question on the
// terminal, the Exit command ending the run; and Ctrl+C, SIGTERM and SIGHUP.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "cli/front_end.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "link/stop_request.h"

namespace {

uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

const uint64_t startMs = MonotonicMicros() / 1000u;

void OnSignal(int) { RequestStop(); }

}  // namespace

// The trace's default clock is this one (steady_clock is CLOCK_MONOTONIC):
// the time of the read is the time its next call is traced at.
uint32_t HostTickCount() {
  const uint64_t micros = MonotonicMicros();
  TraceClockRead(micros);
  return static_cast<uint32_t>(micros / 1000u - startMs);
}

void HostSleep(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal cuts the sleep short; a stop request ends it, anything else sleeps on.
  while (nanosleep(&left, &left) == -1 && errno == EINTR)
    if (StopRequested()) break;
  TraceClockForget();
  CheckWhileIdle();
}

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read at the question returns EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);  // a dropped terminal or SSH session
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void AwaitStopAfterEndOfInput() {}

const char* ProgramName() { return "lormix"; }

const char* AdapterAccessAdvice() {
  return "the USB stack cannot be asked for adapters: check the USB access (the udev rule, the plugdev group)";
}
