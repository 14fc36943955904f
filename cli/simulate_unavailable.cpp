// The Windows console program: no simulator inside. The simulated FTD2XX.dll
// placed beside it simulates, as it does for LORMIX.exe.
#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/simulation.h"

int PrepareBinding(const Options& options, char** argv) {
  (void)argv;
  if (!options.simulate) return kGoOn;
  std::fprintf(stderr,
               "lormix: --simulate is not built into the Windows program: put the simulated FTD2XX.dll "
               "beside it and set LORMIX_SIM_SCENARIO=%s instead\n",
               options.scenario.c_str());
  return kExitUsage;
}
