// The process layer under the supervisor of lormix update --all
// (supervisor/multi_supervisor.cpp decides; this only runs processes): worker
// processes and their report streams, the listing of the adapters present,
// the operator's stop and the terminal. One per platform:
//   supervisor/multi_adapter_posix.cpp    fork+exec, pipes and poll(), signals
//   supervisor/multi_adapter_windows.cpp  CreateProcess in a kill-on-close Job object,
//                                  anonymous pipes read by threads, a stop event
//                                  per worker, the console's control handler
// Everything here is called from the supervisor's one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cli/multi_adapter.h"

// The layer's number for a worker process; kNoWorker: none.
using WorkerId = int;
constexpr WorkerId kNoWorker = -1;

// Finds this program's own file and installs the stop (Ctrl+C and what the
// platform counts with it) and the terminal's resize. Returns "" when ready,
// else one line (without "lormix: ") saying what is wrong.
std::string ProcessLayerStart();

// Ends the layer as the supervisor returns, on every path: every thread the
// layer started has ended by then (waited for a bounded while; a listing
// stuck in a hung driver is left running, touching nothing of the program's
// but its own answer), and no listing process is left.
void ProcessLayerEnd();

// Standard output is a terminal on which the table can be redrawn in place
// (on Windows: a console). False: plain lines.
bool RedrawInPlace();

// The terminal's width in columns; 0 when it cannot be told.
int TerminalColumns();

// Redraws the table in place: goes back over the `drawnBefore` lines drawn
// last time (or clears the screen and starts at its top when `afresh`),
// prints the `above` lines there, then the `table`'s, each line cleared to
// its end, and leaves the cursor under the table. No line may be wider than
// the terminal.
void RedrawTable(const std::vector<std::string>& above, const std::vector<std::string>& table, int drawnBefore,
                 bool afresh);

// Starts this program with `args` (the words after the program's name) as a
// worker: standard input empty, standard output and error its report stream.
// Returns its id, or kNoWorker with `error` set to what went wrong.
WorkerId StartWorker(const std::vector<std::string>& args, std::string* error);

// Asks the worker to stop at its next exchange boundary, as Ctrl+C asks a
// run on its own (POSIX: SIGINT; Windows: its stop event). Returns at once.
void AskWorkerToStop(WorkerId id);

// How a worker ended.
struct WorkerEnd {
  WorkerId id = kNoWorker;
  int code = -1;             // its exit code; -1 when it did not exit by itself
  bool byStopSignal = false;  // ended by the stop that AskWorkerToStop sends (code -1)
  std::string how;           // code -1: how it was ended ("signal 9", "exception 0xC0000005")
};

// What happened during one wait.
struct LayerEvents {
  // Report bytes, each with its worker, in the order they were read. A
  // worker's last bytes always come before its end.
  std::vector<std::pair<WorkerId, std::string>> reports;
  std::vector<WorkerEnd> ended;
  bool stop = false;     // the operator asked to stop (Ctrl+C, SIGTERM, SIGHUP, the console closed)
  bool resized = false;  // the terminal changed its size
};

// Waits at most `timeoutMs` for anything of the above or for the listing
// under way to answer; returns earlier when something happened. A stop asked
// for before the wait shows in the first.
void WaitForEvents(int timeoutMs, LayerEvents* events);

// --- the listing of the adapters present, beside the waits ---
// It runs apart from the supervisor's loop (POSIX: a child process; Windows: a
// thread), so a USB stack or driver that hangs never stops the workers'
// reports being read.

// Starts a listing. Returns false when none could be started (try later).
bool StartListing();

// A listing was started and not yet finished.
bool ListingUnderWay();

enum class ListResult { kPending, kListed, kFailed };

// What the listing found: the serial number of every adapter present, ""
// for one whose serial number cannot be read now (another program holds it,
// and the driver tells nothing more; the Windows drivers do that).
struct AdapterSurvey {
  std::vector<std::string> serials;
};

// Ends the listing under way once it has answered, or at once when `giveUp`
// (it took too long, or the run ends: then it counts as failed, and a hung
// one is left to end by itself). Returns kPending while it has not answered
// and not `giveUp`; kListed with `survey` filled; kFailed.
ListResult FinishListing(bool giveUp, AdapterSurvey* survey);
