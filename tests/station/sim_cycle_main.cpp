// lormix_sim_cycle: update cycles on the simulator's virtual clock, the way a
// production front end runs them (record, trace), for the tests of the record
// and of the trace replay, and to show what both look like.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status/status_log.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "sim/sim_host.h"
#include "sim/steady_clock.h"
#include "records/record_file.h"
#include "station/recorded_cycle.h"
#include "station/update_record.h"
#include "tests/station/station_cases.h"
#include "control/logic_reset.h"

namespace {

int killAtPercent = -1;

// --real-clock: the world (and with it the host seam's counter and sleeps)
// on the system's monotonic clock, so a trace has a real run's jitter.
sim::SteadyClock steadyClock;

// Follows the log for the record; with --kill-at, dies like a power cut once
// the progress line reaches the percentage.
void OnRepaint() {
  if (killAtPercent < 0) return;
  char lines[kStatusLines][kStatusSlotSize];
  CopyStatusLines(lines);
  int percent = -1;
  if (std::sscanf(lines[statusLog.lineIndex], "Programming, please wait (%d%%)", &percent) == 1 &&
      percent >= killAtPercent)
    kill(getpid(), SIGKILL);
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: lormix_sim_cycle --case NAME [--cycles N] [--record FILE] [--trace FILE] [--host NAME]\n"
               "                        [--kill-at PERCENT] [--real-clock]\n"
               "Runs N update cycles (default 1) against a simulated bench on the virtual clock.\n"
               "--kill-at: SIGKILL to itself once an image is written up to PERCENT.\n"
               "--real-clock: the simulator on the system's clock instead of the virtual one.\n"
               "Cases:\n");
  for (const StationCase& c : StationCases()) std::fprintf(out, "  %-11s %s\n", c.name, c.summary);
  std::fprintf(out, "Exit codes: 0 cycles ran, 2 usage error, 3 the record could not be written.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string caseName, record, trace, host = "bench-1";
  int cycles = 1;
  bool realClock = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--case" && hasValue) {
      caseName = argv[++i];
    } else if (a == "--cycles" && hasValue) {
      cycles = std::atoi(argv[++i]);
    } else if (a == "--record" && hasValue) {
      record = argv[++i];
    } else if (a == "--trace" && hasValue) {
      trace = argv[++i];
    } else if (a == "--host" && hasValue) {
      host = argv[++i];
    } else if (a == "--real-clock") {
      realClock = true;
    } else if (a == "--kill-at" && hasValue) {
      killAtPercent = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "lormix_sim_cycle: unknown or incomplete option %s; see --help\n", a.c_str());
      return 2;
    }
  }

  sim::World& world = sim::ResetSimulation();
  if (realClock) world.Reset(&steadyClock);
  ResetLogicState();
  if (!SetUpStationCase(caseName, world)) {
    std::fprintf(stderr, "lormix_sim_cycle: unknown case \"%s\"; see --help for the cases\n", caseName.c_str());
    return 2;
  }
  mainWindow = reinterpret_cast<void*>(1);
  sim::TheHost().onRepaint = OnRepaint;
  RecordSetClocks(StationUtcMillis, StationMonotonicMillis);
  RecordSetHostName(host.c_str());
  if (!record.empty()) {
    const std::string error = RecordFileOpen(record.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "lormix_sim_cycle: %s\n", error.c_str());
      return 3;
    }
  }
  if (!trace.empty()) {
    const std::string error = TraceOpenFile(trace.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "lormix_sim_cycle: %s\n", error.c_str());
      return 2;
    }
  }

  for (int i = 0; i < cycles; ++i) {
    sim::TheHost().deadline = world.Now() + 120000 * sim::kMs;
    std::string recordError;
    const int result = RunRecordedCycle(&recordError);
    std::printf("cycle %d: result %d (%s)\n", i + 1, result, RecordResultMeaning(result));
    if (!recordError.empty()) {
      std::fprintf(stderr, "lormix_sim_cycle: %s\n", recordError.c_str());
      TraceCloseFile();
      return 3;
    }
  }
  TraceCloseFile();
  RecordFileClose();
  return 0;
}
