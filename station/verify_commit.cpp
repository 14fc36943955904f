#include "station/verify_commit.h"

#include <vector>

#include "control/detection.h"
#include "control/identification.h"
#include "link/adapter_connection.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "station/update_record.h"
#include "status/status_log.h"
#include "update/cycle_events.h"

namespace {

bool verification = true;

// The identity of the device that answers get-info now, shown in the log.
bool ReadIdentity(DeviceIdentity* out) {
  if (ReadDeviceInfo() != 0) return false;
  *out = DeviceInfo;
  ShowDeviceIdentity();
  return true;
}

Verdict Judge(const CommitToVerify& commit, const DeviceIdentity* seen) {
  if (seen == nullptr) return Verdict::kNotVerified;
  if (!SameUnit(*seen, commit.chosenFor)) return Verdict::kOtherUnit;
  return seen->codeS == commit.imageLevel ? Verdict::kVerified : Verdict::kNotTaken;
}

const char* VerdictLine(Verdict verdict) {
  switch (verdict) {
    case Verdict::kVerified: return "Verified o.k.";
    case Verdict::kNotTaken: return "Error: the device did not take the new firmware";
    case Verdict::kOtherUnit: return "Error: device changed during update";
    default: return "Not verified: no answer after the final frame";
  }
}

}  // namespace

void SetCommitVerification(bool on) { verification = on; }

int VerifyCommits(int result) {
  const std::vector<CommitToVerify> commits = RecordBeginVerification(result);
  if (!verification || commits.empty()) return result;
  if (AdapterHandle == nullptr) return result;  // nothing to ask through: all stay not verified

  bool needBehind = false;
  for (const CommitToVerify& c : commits) needBehind = needBehind || c.device == EventDevice::kBehindBridge;

  // The replayer runs the step where the trace says it ran.
  TraceMark("verify");
  EmitCycleEventKind(CycleEventKind::kVerifyStart);
  // As the cycle reaches them: the device at the adapter after a reset, then
  // the one behind it through the bridge frame.
  SetEventDevice(EventDevice::kAtAdapter);
  PulseResetLine();
  HostSleep(kAfterResetMs);
  DeviceIdentity front{}, behind{};
  const bool frontRead = ReadIdentity(&front);
  bool behindRead = false;
  if (needBehind && frontRead && EnterBridgeMode() == 0) {
    AppendStatusLine("Bridge mode activated");
    SetEventDevice(EventDevice::kBehindBridge);
    behindRead = DetectDevice(1) == 0 && ReadIdentity(&behind);
    // The bridge device answering for itself: no device behind it spoke.
    if (behindRead && SameUnit(behind, front)) behindRead = false;
  }

  bool notTaken = false, otherUnit = false, unansweredVerified = false;
  for (const CommitToVerify& c : commits) {
    const bool isBehind = c.device == EventDevice::kBehindBridge;
    const DeviceIdentity* atPlace = isBehind ? (behindRead ? &behind : nullptr) : (frontRead ? &front : nullptr);
    const DeviceIdentity* atOther = isBehind ? (frontRead ? &front : nullptr) : (behindRead ? &behind : nullptr);
    // A unit the operator moved from behind the bridge to the adapter (or
    // back) answers at the other place: it is still the unit asked after.
    const bool moved = (atPlace == nullptr || !SameUnit(*atPlace, c.chosenFor)) && atOther != nullptr &&
                       SameUnit(*atOther, c.chosenFor);
    const DeviceIdentity* seen = moved ? atOther : atPlace;
    CycleEvent verdict{CycleEventKind::kVerdict};
    verdict.verdict = Judge(c, seen);
    if (seen != nullptr) verdict.identity = *seen;
    AppendStatusLine(VerdictLine(verdict.verdict));
    EmitCycleEventFor(c.device, verdict);
    // A device that did not answer R6 and runs its old level refused its
    // final frame, and the cycle's own result says so already.
    notTaken = notTaken || (verdict.verdict == Verdict::kNotTaken && c.acknowledged);
    otherUnit = otherUnit || verdict.verdict == Verdict::kOtherUnit;
    // The device at the adapter's final frame is the cycle's last step; a
    // device behind a bridge whose final frame failed ended the cycle before
    // the bridge device's turn, which no verdict makes good.
    if (!c.acknowledged && !isBehind && verdict.verdict == Verdict::kVerified) unansweredVerified = true;
  }
  SetEventDevice(EventDevice::kAtAdapter);
  if (notTaken) return kResultNotTaken;
  if (otherUnit) return kResultIdentity;
  if ((result == kResultDeviceLost || result == kResultFinalRefused) && unansweredVerified) return kResultUpdated;
  return result;
}
