// One update cycle as a production front end runs it: the unchanged cycle,
// with the line trace marking it and the update record listening to its
// events (update/cycle_events.h).
#pragma once
#include <string>

// Runs RunUpdateCycle and then VerifyCommits (station/verify_commit.h)
// between TraceCycleStart and TraceCycleEnd, with the record watching
// (always: EndStoppedCycle needs it). When the cycle found a device and a
// record file is open (RecordFileOpen), appends its record before returning.
// Returns the cycle's result as verification left it. *recordError is "" when there was nothing to write or the record is
// on the disk; otherwise the reason, and the caller must stop before the next
// device.
int RunRecordedCycle(std::string* recordError);

// The record of the last cycle RunRecordedCycle ran or EndStoppedCycle
// ended, written or not (one line of JSON); "" when that cycle found no device.
const std::string& LastCycleRecord();

// For a front end's stop handler, which ends the process from inside the
// cycle (link/stop_request.h) once the adapter is released: ends the cycle
// RunRecordedCycle is running with result kRecordInterrupted and, when it
// found a device and a record file is open, appends its record. Returns
// false when no cycle is running (the stop came between cycles). *recordError
// as for RunRecordedCycle; *devices: what became of each device, in words
// (RecordDevicesInWords), "" when the cycle found none.
bool EndStoppedCycle(std::string* recordError, std::string* devices);
