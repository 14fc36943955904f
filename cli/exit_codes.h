// The command's exit codes: fixed small numbers that scripts test. The same
// table is printed by --help and documented in docs/command-line.md.
#pragma once

enum ExitCode {
  kExitSuccess = 0,         // the device took the new firmware (or: the operator ended the run)
  kExitUpdateError = 1,     // the device answered but the update failed (results 2, 7, 201, ...)
  kExitUsage = 2,           // the command line is wrong; nothing was done
  kExitUpToDate = 3,        // the device already runs this release (result 122)
  kExitNoImage = 4,         // no image of the carried release fits the device (result 121)
  kExitDeviceNotFound = 5,  // no device answered on the adapter's line
  kExitNoAdapter = 6,       // no adapter present, or none could be opened in time
  kExitInterrupted = 7,     // Ctrl+C (or SIGTERM): stopped at an exchange boundary
  kExitRecordError = 8,     // the update record (--record) could not be written; the run stopped
  kExitNotTaken = 9,        // the device answered its final frame but, asked again, runs its old level
  kExitNotForwarded = 10,   // forward: records are left that the database does not have yet
  kExitRefused = 11,        // forward: the database refused records for what they hold; every other one is in
};

// The exit code for one update cycle's result (CycleResult, update/
// cycle_events.h), the one place that maps them: updated success, up to
// date, no image, not taken, interrupted; device lost with
// `deviceNotDetected` (no device answered the probes) device not found;
// every other result (device lost without it: the final frame went
// unechoed; 2, 7, 201, ...) update error.
int ExitCodeForCycle(int result, bool deviceNotDetected);

// One line per code, "  0  success: ...", as --help and the man page show it.
const char* ExitCodeTable();
