#include "cli/exit_codes.h"

#include "update/cycle_events.h"

int ExitCodeForCycle(int result, bool deviceNotDetected) {
  switch (result) {
    case kResultUpdated: return kExitSuccess;
    case kResultUpToDate: return kExitUpToDate;
    case kResultNoImage: return kExitNoImage;
    case kResultNotTaken: return kExitNotTaken;
    case kResultInterrupted: return kExitInterrupted;
    case kResultDeviceLost: return deviceNotDetected ? kExitDeviceNotFound : kExitUpdateError;
    default: return kExitUpdateError;
  }
}

const char* ExitCodeTable() {
  return "    0  success: the device took the new firmware and committed it (verified, or\n"
         "       marked not verified when it did not answer after its commit)\n"
         "    1  update error: the device answered but the update failed\n"
         "    2  usage error: the command line is wrong; nothing was done\n"
         "    3  up to date: the device already runs this release; nothing written\n"
         "    4  no image fits: the carried release has no image for this device\n"
         "    5  device not found: no device answered on the adapter's line\n"
         "    6  no adapter: none present, or none could be opened within 5 s (--once)\n"
         "    7  interrupted: Ctrl+C, SIGTERM or SIGHUP; the cycle's record says each device's state\n"
         "    8  record error: the --record file could not be opened, locked or written, or it\n"
         "       does not end with a whole record; no further device\n"
         "    9  not taken: the device answered its final frame but, asked again, still runs\n"
         "       its old firmware\n"
         "   10  not forwarded (forward, report --from): the database did not answer; those\n"
         "       left are counted, and the next run sends them\n"
         "   11  refused (forward): the database refused records for what they hold (named\n"
         "       FILE:LINE with its reason); every other record is in\n";
}
