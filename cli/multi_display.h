// Many adapters at once (lormix update --all): what a worker tells its
// supervisor, and the one line per adapter the supervisor shows.
//
// A worker (lormix update --adapter SERIAL --worker-lines) writes each fact
// its cycle tells (update/cycle_events.h) as one line on standard output,
// which is a pipe to the supervisor: "E " and a word with its arguments,
// fields split by single spaces, the device a ("at the adapter") or b
// ("behind the bridge"):
//   E wait | E open                     no adapter yet | an adapter open: a new cycle
//   E search | E found | E none         presence probes, a device answered, none did
//   E id D AAAAA:BBBBB HHHH BBBB SSSS   an identity read (hex codes)
//   E unread D                          get-info failed
//   E bridge | E direct                 bridge mode on | nothing behind the bridge
//   E image D VERSION NAME              the image chosen
//   E uptodate D | E noimage D          no image written, and why
//   E progress N                        percent of the image written
//   E refused | E changed               a frame refused | another unit before the final frame
//   E sent D | E answer D WORD          the final frame out | its answer (r6, no-echo, no-reply, refused)
//   E verify | E verdict D WORD         the verify step | its verdict (verified, not-verified, not-taken, other-unit)
//   E end RESULT                        the worker loop's cycle ended with RESULT
// and last "X code" the exit code it is about to end with: a worker that
// ends with 0 without having said so was ended from outside (Windows gives a
// process killed by another the code its killer names, Wine's killed
// processes 0). Anything else on the pipe (the worker's stderr goes there
// too) is a message such as "lormix: ...". The status log's sentences never
// go on the pipe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/log_echo.h"
#include "update/cycle_events.h"

// The report line (newline included) for `event`.
std::string EventLine(const CycleEvent& event);

// The report line (newline included) saying the worker ends with `code`.
std::string ExitLine(int code);

// What the supervisor knows of one adapter and its worker.
struct AdapterView {
  std::string serial;
  std::string state = "starting";  // starting, no adapter, searching, device, programming, remove device, ...
                                   // (at most 13 characters: the display's column)
  std::string identity;            // "ID (00012:00345) H:0A21 B:0235 S:0100 TQ410_EN ver. 01.20"
  int percent = -1;                // of the image being written; -1 none
  std::string lastResult = "-";    // "committed, verified ...", "committed, NOT verified ...", "failed ...", "crashed ..."
  std::string message;             // the worker's last "lormix: ..." line
  int updated = 0;                 // devices committed on this adapter in this run
  int verified = 0;                // of them, those verified after their commit
  bool cycleVerified = false;      // this cycle: a verdict came, and every one was "verified"
  bool cycleUnverified = false;    // this cycle: a verdict other than "verified" came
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

// The run's totals under the adapters' lines: devices updated (and of them
// verified) and failed on every adapter, the adapters, and the time since
// the run started.
std::string TotalsLine(int updated, int verified, int failed, size_t adapters, uint64_t elapsedMs);

// The cycle just ended was verified: a verdict came, and every one said
// "verified".
bool CycleVerified(const AdapterView& view);

// "committed, verified" or "committed, NOT verified": a committed cycle as
// CycleVerified tells it.
const char* CommittedWords(const AdapterView& view);
