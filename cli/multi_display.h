// Many adapters at once (lormix update --all): what a worker tells its
// supervisor, and the one line per adapter the supervisor shows.
//
// A worker (lormix update --adapter SERIAL --worker-lines) writes each change
// of its status log as one line on standard output, which is a pipe to the
// supervisor: "L text" a line appended, "P text" the live line rewritten
// (progress), "C" the log cleared for a new cycle, and last "X code" the exit
// code it is about to end with: a worker that ends with 0 without having said
// so was ended from outside (Windows gives a process killed by another the
// code its killer names, Wine's killed processes 0). Anything else on the pipe
// (the worker's stderr goes there too) is a message such as "lormix: ...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/log_echo.h"

// The report line (newline included) for `change`; "" for kNone.
std::string WorkerLine(const LogChange& change);

// The report line (newline included) saying the worker ends with `code`.
std::string ExitLine(int code);

// What the supervisor knows of one adapter and its worker.
struct AdapterView {
  std::string serial;
  std::string state = "starting";  // starting, no adapter, searching, device, programming, remove device, ...
                                   // (at most 13 characters: the display's column)
  std::string identity;            // "ID (00012:00345) H:0A21 B:0235 S:0100 TQ410_EN ver. 01.20"
  int percent = -1;                // of the image being written; -1 none
  std::string lastResult = "-";    // "committed ...", "failed ...", "crashed ..."
  std::string message;             // the worker's last "lormix: ..." line
  int updated = 0;                 // devices committed on this adapter in this run
  int failed = 0;                  // devices whose update failed on this adapter in this run
                                   // (not those already up to date)
  int restarts = 0;                // workers restarted after a crash
  int exitSaid = -1;               // the exit code its worker said it ends with ("X"); -1 none
};

// An identity as the view holds it, in short for a result: the ID numbers
// and the image, "(00012:00345) TQ410_EN ver. 01.20". Other text as it is.
std::string ShortIdentity(const std::string& identity);

// Feeds one line from the worker (without its newline). Returns true when the
// line changed what DisplayLine shows (an "X" line never does).
bool ApplyWorkerLine(AdapterView& view, const std::string& line);

// At most this many characters of a serial number are shown in a line.
constexpr size_t kSerialShown = 24;

// A serial number as the display shows it: escaped and cut (status/shown_text.h).
std::string ShownSerial(const std::string& serial);

// The adapter's line: serial (shown, padded to `serialWidth`), state, a progress
// bar, the counts and the last result, then the device's identity last, where
// a terminal too narrow for the line cuts it at the least cost. The same for
// a terminal and for a log. What came from the worker is shown escaped.
std::string DisplayLine(const AdapterView& view, int serialWidth);

// The run's totals under the adapters' lines: devices updated and failed on
// every adapter, the adapters, and the time since the run started.
std::string TotalsLine(int updated, int failed, size_t adapters, uint64_t elapsedMs);
