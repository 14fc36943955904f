#include "station/recorded_worker.h"

#include "control/update_cycle.h"
#include "station/recorded_cycle.h"

namespace {

std::string* pendingError = nullptr;

// The worker's cycle with the record kept; a record that cannot be written
// ends the worker before the next device.
int RecordedWorkerCycle() {
  const int result = RunRecordedCycle(pendingError);
  return pendingError->empty() ? result : kWorkerStop;
}

}  // namespace

int RecordedUpdateWorker(std::string* recordError) {
  // Restored however the worker ends (the tests end it by an exception).
  struct Wrap {
    int (*saved)() = workerCycle;
    Wrap() { workerCycle = RecordedWorkerCycle; }
    ~Wrap() { workerCycle = saved; }
  } wrap;
  pendingError = recordError;
  recordError->clear();
  return UpdateWorker(nullptr) == kWorkerStop ? -1 : 0;
}
