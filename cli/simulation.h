// How `--simulate` reaches the simulator. Bound at link time like the seams:
//   lormix-sim   cli/simulate_in_process.cpp  starts the scenario in this process
//   lormix       cli/simulate_exec.cpp        runs lormix-sim in this process's place
//   lormix-cli.exe cli/simulate_dll.cpp         tells the simulated FTD2XX.dll beside it the
//                                                scenario; refuses with the vendor's library
#pragma once
#include "cli/options.h"

constexpr int kGoOn = -1;

// Makes the adapter binding ready for `options` before any adapter call.
// Returns kGoOn to go on in this process, otherwise the exit code to end with
// (after printing one line on stderr). `argv` is the command line as given,
// for a binding that hands it on.
int PrepareBinding(const Options& options, char** argv);

// What --simulate does with this binding, for --help (lines after the first
// are indented to the help's second column). Never null.
const char* SimulateHelp();
