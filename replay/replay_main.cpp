// lormix-replay: runs the update logic against a line trace on a virtual
// clock and says whether the run follows the trace, or where it leaves it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "status/status_log.h"
#include "link/host_services.h"
#include "replay/replay_binding.h"
#include "replay/replay_run.h"
#include "replay/trace_reader.h"
#include "station/status_follow.h"
#include "status/shown_text.h"

namespace {

void PrintChange(StatusChange change, const char* text) {
  if (change == StatusChange::kAppend) std::printf("  | %s\n", ShownText(text).c_str());
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: lormix-replay [--log] TRACE\n"
               "Runs the update logic against TRACE (written by --trace) on a virtual clock and\n"
               "prints \"replay matches: N calls, result R\" or where the run leaves the trace.\n"
               "  --log      show the status log's lines as the replayed run appends them\n"
               "  --help     this text\n"
               "Exit codes: 0 the run matches the trace, 1 it diverges, 2 usage error or unreadable trace.\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool log = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--log") == 0) {
      log = true;
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "lormix-replay: unknown option %s; see --help\n", ShownText(argv[i]).c_str());
      return 2;
    } else if (path.empty()) {
      path = argv[i];
    } else {
      std::fprintf(stderr, "lormix-replay: one trace at a time; give only TRACE\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "lormix-replay: no trace given; usage: lormix-replay [--log] TRACE\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "lormix-replay: cannot open the trace %s; give a trace written by --trace\n",
                 ShownText(path).c_str());
    return 2;
  }
  if (log) {
    ReplayShowLog(PrintChange);
  }
  // Read as it is replayed: a day's trace is never held whole.
  TraceReader reader(in, path);
  const ReplayOutcome outcome = ReplayTraceFrom([&reader](TraceEvent* e) { return reader.Next(e); });
  if (!reader.error().empty()) {
    // The reader's and the outcome's words quote the trace: shown escaped.
    std::fprintf(stderr, "lormix-replay: %s; give a trace written by --trace\n", ShownText(reader.error(), kShownLineMax).c_str());
    return 2;
  }
  std::printf("%s\n", ShownText(outcome.message, kShownLineMax).c_str());
  return outcome.matches ? 0 : 1;
}
