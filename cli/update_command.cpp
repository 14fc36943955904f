// `lormix update`: the update cycle device after device, the status log on
// the terminal, the question, Ctrl+C. The cycles themselves are the logic's,
// run through the station (station/): --once runs one recorded cycle and maps
// its result; otherwise the window worker's loop with a record per cycle
// (RecordedUpdateWorker: UpdateWorker with the record kept for each cycle) runs,
// asking through the host seam. Without --record and --trace both are the
// plain cycle and loop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "status/status_log.h"
#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "cli/log_echo.h"
#include "cli/multi_display.h"
#include "cli/question.h"
#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "link/adapter_presence.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "link/stop_request.h"
#include "records/record_file.h"
#include "station/recorded_cycle.h"
#include "station/recorded_worker.h"
#include "station/update_record.h"
#include "status/shown_text.h"
#include "update/cycle_events.h"

namespace {

constexpr uint32_t kOnceAdapterWaitMs = 5000;

// What the device on the line has been through in this cycle, for the words
// said when the run is stopped. Taken from the cycle's events.
enum class Phase { kNoDevice, kDevice, kCommitted };

struct Run {
  bool yes = false;
  bool once = false;
  bool workerLines = false;  // a worker of --all: report lines for the supervisor, not the echo
  EchoState echo;
  LogSnapshot shown;
  bool deviceNotDetected = false;  // the cycle ended with no device answering the probes
  Phase phase = Phase::kNoDevice;
  int devicesUpdated = 0;
  bool notVerified = false;  // a device of this cycle could not be asked after its commit
  bool idleTiming = false;  // an adapter wait is being timed (--once)
  uint32_t idleSince = 0;
};

Run run;
char frontEndWindow;  // mainWindow points here: the log requests repaints only with a window

void Write(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A trace that could not be written is said once, when it happens; the run
// goes on (the record, not the trace, is what must not be lost).
void ReportTraceError() {
  static bool reported = false;
  if (reported) return;
  const std::string error = TraceFileError();
  if (error.empty()) return;
  reported = true;
  Write(EndLiveLine(run.echo));
  std::fprintf(stderr, "lormix: %s\n", ShownText(error, kShownLineMax).c_str());
}

// What the cycle tells, for the words at the end and at a stop; a worker of
// --all passes each fact on to its supervisor (cli/multi_display.h).
void OnCycleEvent(const CycleEvent& e) {
  switch (e.kind) {
    case CycleEventKind::kAdapterWaiting:
    case CycleEventKind::kAdapterOpened:  // a new cycle: whatever came before is done with
      run.phase = Phase::kNoDevice;
      run.notVerified = false;
      run.deviceNotDetected = false;
      break;
    case CycleEventKind::kDetected:
      run.phase = Phase::kDevice;
      run.deviceNotDetected = false;
      break;
    case CycleEventKind::kNotDetected: run.deviceNotDetected = true; break;
    case CycleEventKind::kVerifyStart: run.deviceNotDetected = false; break;
    case CycleEventKind::kVerdict:
      if (e.verdict == Verdict::kNotVerified) run.notVerified = true;
      break;
    case CycleEventKind::kCycleEnd:
      if (e.value == kResultUpdated) {
        run.phase = Phase::kCommitted;
        ++run.devicesUpdated;
      } else if (e.value != kResultDeviceLost) {
        run.phase = Phase::kNoDevice;
      }
      break;
    default: break;
  }
  if (run.workerLines) Write(EventLine(e));
}

// Called by the binding once it has released the reset line and closed the
// adapter (link/stop_request.h), and by the front end itself where no adapter
// is open. A stop inside a cycle ends the cycle's record with an
// "interrupted" result, so a device committed before the stop (the one
// behind a bridge) keeps its record, and says what became of each device.
void Stopped() {
  Write(EndLiveLine(run.echo));
  std::string recordError, devices;
  const bool inCycle = EndStoppedCycle(&recordError, &devices);
  // A stop in the verify step after a success ends the step, not the
  // update: the device answered R6, and the run says so as after any
  // success (an --all supervisor counts it from the cycle's end).
  if (inCycle && RecordLastResult() == kResultUpdated) {
    AppendStatusLine("");
    AppendStatusLine("Update done o.k.");
    EmitCycleEventKind(CycleEventKind::kCycleEnd, kResultUpdated);
  }
  if (inCycle && !devices.empty()) {
    std::fprintf(stderr, "lormix: interrupted: %s; the adapter is closed\n", devices.c_str());
  } else {
    switch (inCycle ? Phase::kNoDevice : run.phase) {
      case Phase::kDevice:
        std::fprintf(stderr,
                     "lormix: interrupted: the device was NOT committed and still runs its old firmware; "
                     "the adapter is closed\n");
        break;
      case Phase::kCommitted:
        std::fprintf(stderr, run.notVerified ? "lormix: interrupted after the update: the device answered its final "
                                               "frame but was not verified; the adapter is closed\n"
                                             : "lormix: interrupted after the update: the device was committed; the "
                                               "adapter is closed\n");
        break;
      case Phase::kNoDevice:
        std::fprintf(stderr, "lormix: interrupted: no device was being updated; the adapter is closed\n");
        break;
    }
  }
  if (!run.once) std::fprintf(stderr, "lormix: %d device(s) updated in this run\n", run.devicesUpdated);
  TraceMark("stopped by the operator");
  if (!recordError.empty()) {
    std::fprintf(stderr, "lormix: %s\n", ShownText(recordError, kShownLineMax).c_str());
    FinishRun(kExitRecordError);
  }
  FinishRun(kExitInterrupted);
}

// Leaves no adapter open and its reset line released.
void ReleaseAdapter() {
  if (AdapterHandle == nullptr) return;
  AdapterClearResetLine(AdapterHandle);
  AdapterClose(AdapterHandle);
  AdapterHandle = nullptr;
}

// A USB stack that cannot be asked is asked again this long, this often,
// before the run gives up: it may be busy for a moment (a run started beside
// many others, an adapter being plugged in).
constexpr uint32_t kListRetryMs = 3000;
constexpr uint32_t kListRetryEveryMs = 200;

// The adapters present, none of them claimed or detached (only the one the
// run opens is); false when the USB stack cannot be asked, after a retry
// that is said on stderr.
bool ListAdapters(std::vector<AdapterEntry>* entries) {
  if (AdapterListPresent(entries)) return true;
  std::fprintf(stderr, "lormix: the adapters cannot be listed just now; asking again for up to %u s\n",
               kListRetryMs / 1000);
  const uint32_t start = HostTickCount();
  bool listed = false;
  while (!listed && HostTickCount() - start < kListRetryMs) {
    HostSleep(kListRetryEveryMs);
    listed = AdapterListPresent(entries);
  }
  run.idleTiming = false;  // the sleeps above are no adapter wait
  if (listed)
    std::fprintf(stderr, "lormix: the adapters were listed after %u ms\n", HostTickCount() - start);
  return listed;
}

// --adapter names an adapter that is not there. An adapter in use may not
// tell its serial number; then nothing can be said. `present` gets the
// serial numbers listed ("none" when there is no adapter).
bool SerialMissing(const std::string& serial, const std::vector<AdapterEntry>& entries, std::string& present) {
  const size_t count = entries.size();
  bool unknown = false;
  for (size_t i = 0; i < count; ++i) {
    if (serial == entries[i].serialNumber) return false;
    if (entries[i].serialNumber[0] == '\0') unknown = true;
    if (!present.empty()) present += ", ";
    present += entries[i].serialNumber[0] ? entries[i].serialNumber : "(unknown)";
  }
  if (present.empty()) present = "none";
  return !unknown;
}

const char* ResultWords(int code) {
  switch (code) {
    case kExitSuccess: return "update done: the device took the new firmware and committed it";
    case kExitUpToDate: return "the device is up to date: nothing was written";
    case kExitNoImage: return "no image of the carried release fits this device: nothing was written";
    case kExitDeviceNotFound: return "no device answered on the adapter's line: check the cable and the device's power";
    case kExitNotTaken:
      return "the device did not take the new firmware: it answered the final frame but still runs its old level; "
             "update it again, and set it aside if it fails again";
    default: return "the update failed: see the lines above";
  }
}

// A worker of --all says its exit code last, on its report stream
// (cli/multi_display.h), so that its supervisor believes a 0 only from it.
void SayExit(int code) {
  if (run.workerLines) Write(ExitLine(code));
}

// The record of the device just updated could not be written: no further
// device is taken on.
int RecordFailed(const std::string& error) {
  Write(EndLiveLine(run.echo));
  std::fprintf(stderr, "lormix: %s\n", ShownText(error, kShownLineMax).c_str());
  return kExitRecordError;
}

}  // namespace

void EchoStatusLog() {
  const LogSnapshot now = TakeLogSnapshot();
  const LogChange change = DiffStatusLog(run.shown, now);
  run.shown = now;
  ReportTraceError();
  if (!run.workerLines) Write(RenderChange(run.echo, change));
}

void CheckWhileIdle() {
  if (AdapterHandle != nullptr) {
    run.idleTiming = false;
    return;
  }
  if (StopRequested()) Stopped();
  if (!run.once) return;
  if (!run.idleTiming) {
    run.idleTiming = true;
    run.idleSince = HostTickCount();
  } else if (HostTickCount() - run.idleSince >= kOnceAdapterWaitMs) {
    Write(EndLiveLine(run.echo));
    std::fprintf(stderr,
                 "lormix: no adapter could be opened within %u s: plug in the FT232R adapter "
                 "(%s list shows what is present and in use)\n",
                 kOnceAdapterWaitMs / 1000, ProgramName());
    FinishRun(kExitNoAdapter);
  }
}

int AskOperator(const char* text) {
  Write(EndLiveLine(run.echo));
  if (run.yes) {
    std::printf("%s [y/N] y (--yes)\n", text);
    std::fflush(stdout);
    return kHostAnswerYes;
  }
  const Answer answer =
      AskYesNo(text, stdin, stdout, [] { return StopRequested(); }, !StdinIsTerminal(), AwaitStopAfterEndOfInput);
  if (answer == Answer::kInterrupted) {
    std::fputc('\n', stdout);
    Stopped();  // the worker closed the adapter before asking
  }
  return answer == Answer::kYes ? kHostAnswerYes : 7;
}

void CommandPosted(uint32_t command) {
  if (command != kExitCommand) return;
  ReleaseAdapter();
  Write(EndLiveLine(run.echo));
  std::printf("lormix: %d device(s) updated\n", run.devicesUpdated);
  FinishRun(kExitSuccess);
}

void FinishRun(int code) {
  TraceCloseFile();
  ReportTraceError();
  Write(EndLiveLine(run.echo));
  SayExit(code);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

namespace {

int RunUpdate(const UpdateOptions& options) {
  run.echo.terminal = StdoutIsTerminal();

  std::vector<AdapterEntry> entries;
  if (!ListAdapters(&entries)) {
    std::fprintf(stderr, "lormix: %s\n", AdapterAccessAdvice());
    return kExitNoAdapter;
  }
  if (!options.adapter.empty()) {
    std::string present;
    // --once (a script) ends at once on an adapter that is not there; the
    // running modes wait for it to be plugged in, as --all does. A worker of
    // --all ends too: its supervisor starts it again when the adapter is back.
    if (SerialMissing(options.adapter, entries, present)) {
      if (options.once || options.workerLines) {
        std::fprintf(stderr, "lormix: no adapter with serial number %s (present: %s): plug it in or pick one from %s list\n",
                     ShownText(options.adapter).c_str(), ShownText(present).c_str(), ProgramName());
        return kExitUsage;
      }
      std::fprintf(stderr, "lormix: no adapter with serial number %s yet (present: %s); waiting for it\n",
                   ShownText(options.adapter).c_str(), ShownText(present).c_str());
    }
    AdapterRequireSerial(options.adapter.c_str());
  }
  // For the record, when the binding does not say which adapter it opened.
  if (!options.adapter.empty())
    RecordSetAdapterSerial(options.adapter.c_str());
  else if (entries.size() == 1)
    RecordSetAdapterSerial(entries[0].serialNumber);
  if (entries.empty() && options.adapter.empty())
    std::fprintf(stderr, options.once ? "lormix: no adapter yet; waiting up to %u s\n" : "lormix: no adapter yet; waiting\n",
                 kOnceAdapterWaitMs / 1000);

  // Both files are opened before the first device: a record that cannot be
  // kept stops the run before it updates anything.
  if (!options.record.empty()) {
    const std::string error = RecordFileOpen(options.record.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "lormix: %s\n", ShownText(error, kShownLineMax).c_str());
      return kExitRecordError;
    }
  }
  if (!options.trace.empty()) {
    const std::string error = TraceOpenFile(options.trace.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "lormix: %s; give a --trace file in a writable folder\n", ShownText(error, kShownLineMax).c_str());
      return kExitUsage;
    }
  }

  mainWindow = &frontEndWindow;
  run.shown = TakeLogSnapshot();
  SetStopHandler(&Stopped);
  InstallStopSignals();

  std::string recordError;
  if (options.once) {
    const int result = RunRecordedCycle(&recordError);
    ReleaseAdapter();
    TraceCloseFile();
    ReportTraceError();
    if (!recordError.empty()) return RecordFailed(recordError);
    const int code = ExitCodeForCycle(result, run.deviceNotDetected);
    Write(EndLiveLine(run.echo));
    if (code == kExitUpdateError)
      std::printf("lormix: %s (result %d)\n", ResultWords(code), result);
    else if (code == kExitSuccess && run.notVerified)
      std::printf("lormix: update done, NOT verified: the device answered its final frame but not the question "
                  "after it; check its level\n");
    else
      std::printf("lormix: %s\n", ResultWords(code));
    return code;
  }

  // Ends the run through the Exit command it posts; returns only when a
  // record could not be written.
  if (RecordedUpdateWorker(&recordError) != 0) {
    ReleaseAdapter();
    TraceCloseFile();
    ReportTraceError();
    return RecordFailed(recordError);
  }
  CommandPosted(kExitCommand);
  return kExitSuccess;
}

}  // namespace

int RunUpdateCommand(const UpdateOptions& options) {
  run.once = options.once;
  run.yes = options.yes;
  run.workerLines = options.workerLines;
  AddCycleEventListener(OnCycleEvent);
  const int code = RunUpdate(options);
  SayExit(code);
  return code;
}
