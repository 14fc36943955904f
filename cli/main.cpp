// The lormix command: parses the command line, readies the adapter binding
// and runs the command.
#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/simulation.h"

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "lormix: %s\n", error.c_str());
    return kExitUsage;
  }
  switch (options.command) {
    case Command::kHelp:
      PrintHelp();
      return kExitSuccess;
    case Command::kVersion:
      PrintVersion();
      return kExitSuccess;
    case Command::kReport:
      return RunReportCommand(options);  // reads files only: no adapter binding
    default:
      break;
  }
  const int prepared = PrepareBinding(options, argv);
  if (prepared != kGoOn) return prepared;
  if (ManyAdapters(options)) return RunMultiAdapter(options);
  return options.command == Command::kList ? RunListCommand() : RunUpdateCommand(options);
}
