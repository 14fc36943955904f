// lormix-cli.exe: the console program on Windows runs one adapter per process.
#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/multi_adapter.h"

int RunMultiAdapter(const Options& options) {
  (void)options;
  std::fprintf(stderr,
               "lormix: --all and several --adapter options need the Linux build: start one lormix-cli "
               "per adapter with its own --adapter SERIAL\n");
  return kExitUsage;
}

bool ManyAdaptersBuilt() { return false; }
