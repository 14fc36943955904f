// lormix update --all (or --adapter given more than once): a supervisor that
// runs one worker process per adapter and shows one line per adapter.
//
// Each worker is this program again, `update --adapter=SERIAL --yes
// --worker-lines` plus --once, --record and --simulate as given: the
// unchanged update command on its own adapter, reporting its status log on a
// pipe (cli/multi_display.h). Every worker appends to the one --record file;
// each record is one locked, appending write, so they never interleave.
//
// The same on Linux (lormix) and on Windows (lormix-cli.exe): what the
// supervisor decides is supervisor/multi_supervisor.cpp, the processes under it are
// the platform's (supervisor/multi_process.h).
//
// Semantics:
//  - Without --once the run goes on until Ctrl+C (SIGINT or SIGTERM; on
//    Windows also the console closed): every worker answers Yes to the next
//    device. Adapters plugged in later get a worker within about a second
//    (with --all, or when named by --adapter); a worker whose adapter is
//    pulled out is stopped and not restarted until the adapter is back. On
//    Windows the driver's list names no adapter that a process holds, so
//    while workers hold theirs the supervisor cannot tell which one went: the
//    worker whose adapter is pulled out finds out itself (its cycle fails,
//    and it waits for the adapter; with --once it ends with its code).
//  - With --once each adapter present at the start updates one device; the run
//    ends when every worker has ended.
//  - A worker killed (by a signal, by another program), or ending with a code
//    it cannot end with in this mode, is reported and started again after a
//    second; the others go on. A worker says its exit code last on its report
//    stream: an exit code 0 it did not say is a kill (Windows gives a killed
//    process the code its killer names).
//  - A worker whose record cannot be written (exit code 8) stops the whole run.
//  - Ctrl+C is passed on to every worker, each stops at its next exchange
//    boundary and releases its adapter; the supervisor waits for all of them.
//    On Windows no worker outlives the supervisor: they run in a Job object
//    that ends them when the supervisor ends, however it ends.
#pragma once
#include "cli/options.h"

// Windows: the environment variable that names a worker's stop event (an
// event its supervisor sets to stop it as Ctrl+C would; cli/windows_host.cpp).
constexpr const char* kWorkerStopEventVariable = "LORMIX_WORKER_STOP_EVENT";

// Runs the supervisor. `argv0` is unused where the program can find itself.
// Returns the exit code: 7 after Ctrl+C; 8 when a worker's record could not be
// written; 6 when the USB stack cannot be asked; 2 when --once names an
// adapter that is not there; with --once 0 when every adapter's device was
// updated, else the first failing adapter's code (in serial order), 6 when no
// adapter is present.
int RunMultiAdapter(const Options& options);

// Whether this build runs --all and several --adapter (for --help).
bool ManyAdaptersBuilt();
