// The command line: `lormix [update|list] [options]` (update when no command
// is given), `lormix report FILE... [--html FILE] [--json]` (or --from DSN),
// or `lormix forward FILE... --to DSN [--init] [--follow]`.
#pragma once
#include <string>
#include <vector>

enum class Command { kNone, kUpdate, kList, kReport, kForward, kHelp, kVersion };

// update: the adapters, the run, the record and what goes with it.
struct UpdateOptions {
  std::string adapter;   // --adapter SERIAL: only the adapter with this serial number (the first given)
  std::vector<std::string> adapters;  // every --adapter given; more than one: one worker each
  bool all = false;      // --all: every adapter present or plugged in later, one worker each
  bool workerLines = false;  // --worker-lines (internal): a worker of --all, reporting to its supervisor
  bool once = false;     // --once: one device, then exit with its result
  bool yes = false;      // --yes: never ask, go on with the next device
  std::string record;     // --record FILE: append a record of every device (docs/update-record.md)
  std::string trace;      // --trace FILE: write the line trace (docs/line-trace.md)
  std::string forward;    // --forward DSN: forward the --record file beside the updates
  unsigned dbTimeout = 10;  // --db-timeout SECONDS: the bound of each database call
};

// report: the records read, and the forms written.
struct ReportOptions {
  std::vector<std::string> files;  // the record files to read
  std::string html;       // --html FILE: write the page there
  bool json = false;      // --json: the summary as JSON
  std::string from;       // --from DSN: the records of the central database instead of files
  std::string since, until;  // --since T / --until T: records that started in [T, T)
  unsigned dbTimeout = 10;  // --db-timeout SECONDS: the bound of each database call (with --from)
};

// forward: the records sent, and where.
struct ForwardOptions {
  std::vector<std::string> files;  // the record files to send
  std::string to;         // --to DSN: the central database (docs/central-records.md)
  bool init = false;      // --init: create its table first
  std::string stationRole, readerRole;  // --init --station-role R --reader-role R: their grants
  bool follow = false;    // --follow: keep watching the files, retrying
  unsigned dbTimeout = 10;  // --db-timeout SECONDS: the bound of each database call
};

// One struct per command; list takes only --simulate, which update takes too.
struct Options {
  Command command = Command::kNone;
  bool simulate = false;  // --simulate SCENARIO given (list, update)
  std::string scenario;   // its name, checked against sim/scenarios.h
  UpdateOptions update;
  ReportOptions report;
  ForwardOptions forward;
};

// Parses argv[1..argc-1]. Returns true with `options` filled, or false with
// `error` set to one line that names the problem and the fix (no program
// name, no newline). --help and --version win over everything else, so
// `lormix update --bogus --help` still shows the help.
// True for an update over several adapters (--all, or --adapter given more
// than once): run by the supervisor (cli/multi_adapter.h).
bool ManyAdapters(const Options& options);

bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);
