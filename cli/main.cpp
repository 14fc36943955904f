// The lormix command: parses the command line, readies the adapter binding
// and runs the command.
#include <csignal>
#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/forward.h"
#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/simulation.h"
#include "status/shown_text.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  // A reader that goes away (| logger) and a file at its size limit make
  // writes fail, which the run reports, instead of killing it mid-frame or
  // before the device's record (exit 8).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "lormix: %s\n", ShownText(error, kShownLineMax).c_str());  // it quotes the words given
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
      return RunReportCommand(options.report);  // reads files only: no adapter binding
    case Command::kForward:
      return RunForwardCommand(options.forward);
    default:
      break;
  }
  if (!options.update.forward.empty()) {
    const int started = StartBackgroundForwarding(options.update);
    if (started != kExitSuccess) return started;
  }
  const int prepared = PrepareBinding(options, argv);
  if (prepared != kGoOn) return prepared;
  if (ManyAdapters(options)) return RunMultiAdapter(options);
  return options.command == Command::kList ? RunListCommand() : RunUpdateCommand(options.update);
}
