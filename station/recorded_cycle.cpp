#include "station/recorded_cycle.h"

#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "link/line_trace.h"
#include "station/record_file.h"
#include "station/status_follow.h"
#include "station/update_record.h"

static void FeedRecord(StatusChange change, const char* text) {
  if (change != StatusChange::kClear) RecordStatusLine(text, change == StatusChange::kReplace);
}

void RecordFollowStatusLog() { StatusFollow(FeedRecord); }

int RunRecordedCycle(std::string* recordError) {
  recordError->clear();
  const bool recording = RecordFileIsOpen();
  if (recording) RecordBeginCycle();
  TraceCycleStart(AdapterHandle != nullptr);
  const int result = RunUpdateCycle();
  TraceCycleEnd(result);
  std::string json;
  if (recording && RecordEndCycle(result, &json)) *recordError = RecordFileAppend(json);
  return result;
}
