// lormix-cli.exe: --simulate is the simulated FTD2XX.dll beside the program,
// as it is for LORMIX.exe. The library reads LORMIX_SIM_SCENARIO at its first
// call, which comes after this. The adapter vendor's library cannot simulate:
// refused, before it is called.
#include <windows.h>

#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/simulation.h"

namespace {

// The simulated library exports this name beside the adapter functions
// (sim/ftd2xx_dll.cpp).
bool SimulatedLibraryLoaded() {
  const HMODULE library = GetModuleHandleA("FTD2XX.dll");
  return library != nullptr && GetProcAddress(library, "LormixSimulatedLibrary") != nullptr;
}

}  // namespace

int PrepareBinding(const Options& options, char** argv) {
  (void)argv;
  if (!options.simulate) return kGoOn;
  if (!SimulatedLibraryLoaded()) {
    std::fprintf(stderr,
                 "lormix: --simulate needs the simulated FTD2XX.dll beside lormix-cli.exe; the one loaded is "
                 "the adapter driver's: copy the simulated one into this folder, or leave out --simulate\n");
    return kExitUsage;
  }
  SetEnvironmentVariableA("LORMIX_SIM_SCENARIO", options.scenario.c_str());
  return kGoOn;
}

const char* SimulateHelp() {
  return "no hardware: the simulated FTD2XX.dll beside this program serves\n"
         "                       SCENARIO's adapter and devices on the real clock (the adapter\n"
         "                       vendor's FTD2XX.dll refuses)";
}
