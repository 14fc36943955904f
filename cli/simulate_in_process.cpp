// lormix-sim: the scenario runs in this process, on the real clock
// (sim/sim_realtime.cpp). Without --simulate the default scenario runs.
//
// LORMIX_SIM_RESULT names a file that receives, when the process ends, the
// devices' state and the adapter's (open, reset line), for tests.
// LORMIX_SIM_SERIAL gives the simulated adapter another serial number than
// LMX00001: processes side by side are then stations with adapters of their
// own, as on a real line, where an adapter is in one process's hands at a time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/simulation.h"
#include "sim/sim_realtime.h"

namespace {

void WriteResult() {
  const char* path = std::getenv("LORMIX_SIM_RESULT");
  if (path == nullptr || path[0] == '\0') return;
  if (FILE* f = std::fopen(path, "w")) {
    for (const std::string& line : sim::DescribeRealtimeWorld()) std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int PrepareBinding(const Options& options, char** argv) {
  (void)argv;
  // The scenario's own events go to stderr, so that standard output stays
  // what the hardware build prints.
  const bool started = sim::StartRealtimeScenario(options.scenario.c_str(), [](double s, const std::string& text) {
    std::fprintf(stderr, "[simulator %7.3f s] %s\n", s, text.c_str());
  });
  if (!started) {  // the parser checked the name; only a default that went away gets here
    std::fprintf(stderr, "lormix: the simulator has no scenario \"%s\": see lormix --help\n", options.scenario.c_str());
    return 2;
  }
  if (const char* serial = std::getenv("LORMIX_SIM_SERIAL"); serial != nullptr && serial[0] != '\0') {
    if (!sim::SetRealtimeAdapterSerial(serial)) {
      std::fprintf(stderr, "lormix: LORMIX_SIM_SERIAL is not a serial number: give 1 to 15 letters and digits\n");
      return 2;
    }
  }
  std::atexit(WriteResult);
  return kGoOn;
}

const char* SimulateHelp() { return "no hardware: the simulated adapter and devices on the real clock"; }
