// The command line: `lormix [update|list] [options]` (update when no command
// is given), `lormix report FILE... [--html FILE] [--json]` (or --from DSN),
// or `lormix forward FILE... --to DSN [--init] [--follow]`.
#pragma once
#include <string>
#include <vector>

enum class Command { kNone, kUpdate, kList, kReport, kForward, kHelp, kVersion };

struct Options {
  Command command = Command::kNone;
  std::string adapter;   // --adapter SERIAL: only the adapter with this serial number (the first given)
  std::vector<std::string> adapters;  // every --adapter given; more than one: one worker each
  bool all = false;      // --all: every adapter present or plugged in later, one worker each
  bool workerLines = false;  // --worker-lines (internal): a worker of --all, reporting to its supervisor
  bool once = false;     // --once: one device, then exit with its result
  bool yes = false;      // --yes: never ask, go on with the next device
  bool simulate = false;  // --simulate SCENARIO given
  std::string scenario;   // its name, checked against sim/scenarios.h
  std::string record;     // --record FILE: append a record of every device (docs/update-record.md)
  std::string trace;      // --trace FILE: write the line trace (docs/line-trace.md)
  std::vector<std::string> reportFiles;  // report: the record files to read
  std::string html;       // report --html FILE: write the page there
  bool json = false;      // report --json: the summary as JSON
  std::string from;       // report --from DSN: the records of the central database instead of files
  std::string since, until;  // report --since T / --until T: records that started in [T, T)
  std::string to;         // forward --to DSN: the central database (docs/central-records.md)
  bool init = false;      // forward --init: create its table first
  std::string stationRole, readerRole;  // forward --init --station-role R --reader-role R: their grants
  bool follow = false;    // forward --follow: keep watching the files, retrying
  std::string forward;    // update --forward DSN: forward the --record file beside the updates
  unsigned dbTimeout = 10;  // --db-timeout SECONDS: the bound of each database call
};

// Parses argv[1..argc-1]. Returns true with `options` filled, or false with
// `error` set to one line that names the problem and the fix (no program
// name, no newline). --help and --version win over everything else, so
// `lormix update --bogus --help` still shows the help.
// True for an update over several adapters (--all, or --adapter given more
// than once): run by the supervisor (cli/multi_adapter.h).
bool ManyAdapters(const Options& options);

bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);
