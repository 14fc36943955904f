#include "station/recorded_worker.h"

#include "app/status_log.h"
#include "control/detection.h"
#include "control/update_cycle.h"
#include "link/host_services.h"
#include "station/recorded_cycle.h"

// Step for step UpdateWorker's loop; a test holds the two to the same line
// traffic and the same status lines.
constexpr uint32_t kErrorPauseMs = 2000;

int RecordedUpdateWorker(std::string* recordError) {
  for (;;) {
    const int r = RunRecordedCycle(recordError);
    if (!recordError->empty()) return -1;
    if (r == 1) continue;
    if (r != 0) {
      AppendStatusLine("Update error. Try again please.");
      HostSleep(kErrorPauseMs);
      WaitForDisconnect();
      continue;
    }
    AppendStatusLine("");
    AppendStatusLine("Update done o.k.");
    AppendStatusLine("Disconnect device please.");
    WaitForDisconnect();
    if (HostAskQuestion(mainWindow, "Update another device?", "Update done o.k.") == kHostAnswerYes)
      continue;
    HostPostCommand(mainWindow, kExitCommand);
    return 0;
  }
}
