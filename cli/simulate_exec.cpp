// lormix (the hardware build): --simulate runs lormix-sim, the same front end
// linked with the simulator, in this process's place with the same command
// line. It is looked for beside this program, then in the installation's
// ../libexec/lormix/ (the .deb puts it in /usr/libexec/lormix/).
#include <cstdio>
#include <string>
#include <unistd.h>

#include "cli/exit_codes.h"
#include "cli/simulation.h"

namespace {

std::string ProgramDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

int PrepareBinding(const Options& options, char** argv) {
  if (!options.simulate) return kGoOn;
  const std::string dir = ProgramDir();
  const std::string candidates[] = {dir + "/lormix-sim", dir + "/../libexec/lormix/lormix-sim"};
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), X_OK) != 0) continue;
    std::fflush(nullptr);
    execv(candidate.c_str(), argv);
  }
  std::fprintf(stderr, "lormix: --simulate needs lormix-sim, not found in %s or %s: install the lormix package whole\n",
               candidates[0].c_str(), candidates[1].c_str());
  return kExitUsage;
}

const char* SimulateHelp() { return "no hardware: the simulated adapter and devices on the real clock"; }
