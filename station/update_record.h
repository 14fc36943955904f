// The update record: what one update cycle did to the devices it found, as
// one JSON object (fields: docs/update-record.md). Built by watching, not by
// changing, the update logic: the status log's lines, the cycle's result and
// the frames the adapter binding reports to the line trace's listener.
//
// One cycle at a time, on the thread that runs it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "control/identification.h"
#include "records/record_text.h"

// Clocks the record reads: UTC wall time and a monotonic count, both in
// milliseconds. Null: the system's. Tests set the virtual clock.
void RecordSetClocks(uint64_t (*utcMillis)(), uint64_t (*monotonicMillis)());

// The host name written in every record. Default: the system's host name.
void RecordSetHostName(const char* name);

// The adapter's serial number when the binding does not report it (the
// record takes it from the adapter's own answer when it can).
void RecordSetAdapterSerial(const char* serialNumber);

// Starts watching a cycle: notes the start time and becomes the line trace's
// listener (counting retried frames). Call right before RunUpdateCycle.
void RecordBeginCycle();

// A status log change while the cycle runs: an appended line (replaced false)
// or the live line rewritten (replaced true).
void RecordStatusLine(const char* text, bool replaced);

// Ends the cycle with its result and stops listening. Returns true and puts
// the record (one line of JSON, no newline) in *json when the cycle found a
// device; false when it found none (nothing to record).
bool RecordEndCycle(int result, std::string* json);

// The result a record carries for a cycle that a stop (Ctrl+C, SIGTERM,
// SIGHUP) ended before RunUpdateCycle returned.
constexpr int kRecordInterrupted = -1;

// The result of a cycle whose device answered its final frame with R6 but,
// asked afterwards, still runs its old level (VerifyCommits).
constexpr int kResultNotTaken = 205;

// What asking a device after its final frame showed (station/verify_commit.h):
// kNone, not asked (no final frame went to it).
enum class CommitCheck { kNone, kVerified, kNotVerified, kNotTaken, kOtherUnit };

// A device whose final frame went out in the cycle just ended, to be asked
// who it is now.
struct CommitToVerify {
  size_t index;             // its place in the record's devices
  bool behindBridge;        // reached through the bridge frame
  DeviceIdentity chosenFor; // the identity its image was chosen for
  uint32_t imageLevel;      // the level its image brings
  bool acknowledged;        // it answered the final frame with R6
};

// Called once RunUpdateCycle has returned `cycleResult`: from here on the
// status log and the adapter calls no longer feed the record, and the
// record's states take `cycleResult` as the cycle's own. Returns the
// devices to ask, in the record's order; each is "not verified" until
// RecordVerification says otherwise.
std::vector<CommitToVerify> RecordBeginVerification(int cycleResult);

// What asking device `index` showed: the identity it gave (null: none), and
// the verdict.
void RecordVerification(size_t index, const DeviceIdentity* seen, CommitCheck check);

// The cycle last ended by RecordEndCycle, for the operator: each device, the
// one behind a bridge first, with its ID and what became of it ("the device
// behind the bridge (00678:00009) was committed: ...; the bridge device
// (00012:00345) was not reached ..."). Returns "" when that cycle found no device.
std::string RecordDevicesInWords();

// The result the last record ended with (RecordEndCycle's, after a stop in
// the verify step the cycle's own).
int RecordLastResult();

// What a result of RunUpdateCycle (or kRecordInterrupted) means, in a few words ("updated",
// "the device is up to date", ...); "unknown result" for others.
const char* RecordResultMeaning(int result);

// `text` as a JSON string, quotes included, as the record writes texts: each
// byte one character, bytes past ASCII escaped as \u00XX (U+0080..U+00FF),
// control bytes as \n, \t... or \u00XX, so the record stays valid JSON
// whatever a serial number holds.
std::string JsonString(const std::string& text);
