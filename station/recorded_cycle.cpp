#include "station/recorded_cycle.h"

#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "link/line_trace.h"
#include "records/record_file.h"
#include "station/update_record.h"
#include "station/verify_commit.h"

namespace {

bool cycleRunning = false;  // between RunUpdateCycle's call and its return
std::string lastRecord;

}  // namespace

int RunRecordedCycle(std::string* recordError) {
  recordError->clear();
  // Watched even without a record file: a stop then still says what became
  // of each device.
  RecordBeginCycle();
  TraceCycleStart(AdapterHandle != nullptr);
  struct Running {
    Running() { cycleRunning = true; }
    ~Running() { cycleRunning = false; }  // the tests end a cycle by an exception
  } running;
  const int result = VerifyCommits(RunUpdateCycle());
  cycleRunning = false;
  TraceCycleEnd(result);
  std::string json;
  const bool found = RecordEndCycle(result, &json);
  lastRecord = found ? json : "";
  if (found && RecordFileIsOpen()) *recordError = RecordFileAppend(json);
  return result;
}

const std::string& LastCycleRecord() { return lastRecord; }

bool EndStoppedCycle(std::string* recordError, std::string* devices) {
  recordError->clear();
  devices->clear();
  if (!cycleRunning) return false;
  cycleRunning = false;
  std::string json;
  const bool found = RecordEndCycle(kRecordInterrupted, &json);
  lastRecord = found ? json : "";
  if (found && RecordFileIsOpen()) *recordError = RecordFileAppend(json);
  *devices = RecordDevicesInWords();
  return true;
}
