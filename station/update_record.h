// The update record: what one update cycle did to the devices it found, as
// one JSON object (fields: docs/update-record.md). Built from the facts the
// update logic tells (update/cycle_events.h), the cycle's result and the
// frames the adapter binding reports to the line trace's listener (retries,
// the adapter's serial number); never from the status log's sentences.
//
// One cycle at a time, on the thread that runs it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "control/identification.h"
#include "records/record_text.h"
#include "update/cycle_events.h"

// Clocks the record reads: UTC wall time and a monotonic count, both in
// milliseconds. Null: the system's. Tests set the virtual clock.
void RecordSetClocks(uint64_t (*utcMillis)(), uint64_t (*monotonicMillis)());

// The host name written in every record. Default: the system's host name.
void RecordSetHostName(const char* name);

// The adapter's serial number when the binding does not report it (the
// record takes it from the adapter's own answer when it can).
void RecordSetAdapterSerial(const char* serialNumber);

// Starts watching a cycle: notes the start time, listens to the cycle's
// events and becomes the line trace's listener (counting retried frames).
// Call right before RunUpdateCycle.
void RecordBeginCycle();

// Ends the cycle with its result and stops listening. Returns true and puts
// the record (one line of JSON, no newline) in *json when the cycle found a
// device; false when it found none (nothing to record).
bool RecordEndCycle(int result, std::string* json);

// The result a record carries for a cycle that a stop (Ctrl+C, SIGTERM,
// SIGHUP) ended before RunUpdateCycle returned.
constexpr int kRecordInterrupted = kResultInterrupted;

// A device whose final frame went out in the cycle just ended, to be asked
// who it is now.
struct CommitToVerify {
  EventDevice device;        // how the cycle reached it
  DeviceIdentity chosenFor;  // the identity its image was chosen for
  uint32_t imageLevel;       // the level its image brings
  bool acknowledged;         // it answered the final frame with R6
};

// Called once RunUpdateCycle has returned `cycleResult`, whatever it is:
// from here on only the verify step's verdicts (kVerdict events) feed the
// record. Returns every device whose final frame went out, in the record's
// order; each is "not verified" until its verdict says otherwise.
std::vector<CommitToVerify> RecordBeginVerification(int cycleResult);

// The cycle last ended by RecordEndCycle, for the operator: each device, the
// one behind a bridge first, with its ID and what became of it ("the device
// behind the bridge (00678:00009) was committed: ...; the bridge device
// (00012:00345) was not reached ..."). Returns "" when that cycle found no device.
std::string RecordDevicesInWords();

// The result the last record ended with (RecordEndCycle's; after a stop in
// the verify step of a cycle that succeeded, that success).
int RecordLastResult();

// What a result of RunUpdateCycle (or kRecordInterrupted) means, in a few words ("updated",
// "the device is up to date", ...); "unknown result" for others.
const char* RecordResultMeaning(int result);

// `text` as a JSON string, quotes included, as the record writes texts: each
// byte one character, bytes past ASCII escaped as \u00XX (U+0080..U+00FF),
// control bytes as \n, \t... or \u00XX, so the record stays valid JSON
// whatever a serial number holds.
std::string JsonString(const std::string& text);
