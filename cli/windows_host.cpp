// The host seam in the Windows console program: the tick counter and Sleep
// as the window program has them (with the timer resolution raised so that
// 1 ms is 1 ms), the status log and the question on the console, the Exit
// command ending the run; and Ctrl+C through the console's control handler,
// or a worker's stop through its supervisor's event.
#include <windows.h>

#include <cstdio>
#include <io.h>

#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "link/stop_request.h"

namespace {

// How long a close, logoff or shutdown waits for the run to stop: Windows
// ends the process about 5 s after the event whatever the handler does.
constexpr DWORD kEndGraceMs = 4000;

// Runs on a thread of its own that the console starts. Ctrl+C and Break:
// only the request. Closing the window, logoff and shutdown end the process
// as soon as this returns, so it waits here, a bounded while, for the run to
// reach its next exchange, release the reset line, close the adapter, write
// the trace's tail and exit with 7: that exit ends this thread too.
// (Windows sends logoff and shutdown to this handler only while no user32.dll
// is loaded; winmm.dll, for the 1 ms timer, loads it. They are handled here
// all the same for the systems that do.)
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      RequestStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RequestStop();
      Sleep(kEndGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// A worker of lormix-cli update --all has no console of its own: its
// supervisor stops it through the event named in the environment, which this
// thread turns into the request Ctrl+C makes (the run stops at its next
// exchange boundary, as on Ctrl+C).
DWORD WINAPI AwaitSupervisorStop(void* event) {
  if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) RequestStop();
  return 0;
}

void WatchSupervisorStop() {
  char name[128];
  const DWORD n = GetEnvironmentVariableA(kWorkerStopEventVariable, name, sizeof name);
  if (n == 0 || n >= sizeof name) return;
  const HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return;
  const HANDLE thread = CreateThread(nullptr, 0, AwaitSupervisorStop, event, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

}  // namespace

// One read of the counter: the tick the logic gets and the time its next
// traced call carries (GetTickCount is GetTickCount64's low half).
uint32_t HostTickCount() {
  const ULONGLONG ms = GetTickCount64();
  TraceClockRead(static_cast<uint64_t>(ms) * 1000u);
  return static_cast<uint32_t>(ms);
}

namespace {
// The line trace keeps the tick counter's time, the one the logic's windows
// are measured by: the performance counter crosses its millisecond boundaries
// at other moments (and GetTickCount moves in steps of up to 16 ms), so a
// trace on that clock would make a replay close a window a pass early or late.
uint64_t TickMicros() { return static_cast<uint64_t>(GetTickCount64()) * 1000u; }
const bool traceOnTickCount = (TraceSetClock(TickMicros), true);
}  // namespace

void HostSleep(uint32_t milliseconds) {
  static const bool raised = timeBeginPeriod(1) == TIMERR_NOERROR;  // held until the process ends
  (void)raised;
  Sleep(milliseconds);
  TraceClockForget();
  CheckWhileIdle();
}

void InstallStopSignals() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  WatchSupervisorStop();
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

void AwaitStopAfterEndOfInput() {
  for (int waited = 0; waited < 500 && !StopRequested(); waited += 10) Sleep(10);
}

const char* ProgramName() { return "lormix-cli"; }

const char* AdapterAccessAdvice() {
  return "FTD2XX.dll cannot list the adapters: check that the adapter vendor's D2XX driver is installed "
         "(Device Manager shows the adapter as a USB Serial Converter)";
}
