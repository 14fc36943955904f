#include "station/verify_commit.h"

#include <vector>

#include "control/detection.h"
#include "control/identification.h"
#include "link/adapter_connection.h"
#include "link/host_services.h"
#include "link/line_trace.h"
#include "station/update_record.h"
#include "status/status_log.h"

namespace {

// The cycle's own reset pulse and pause (control/update_cycle.cpp).
constexpr uint32_t kResetPulseMs = 20;
constexpr uint32_t kAfterResetMs = 200;

bool verification = true;

void PulseResetLine() {
  AdapterSetResetLine(AdapterHandle);
  HostSleep(kResetPulseMs);
  AdapterClearResetLine(AdapterHandle);
}

bool SameUnit(const DeviceIdentity& a, const DeviceIdentity& b) {
  return a.codeH == b.codeH && a.codeB == b.codeB && a.idA == b.idA && a.idB == b.idB;
}

// The identity of the device that answers get-info now, shown in the log.
bool ReadIdentity(DeviceIdentity* out) {
  if (ReadDeviceInfo() != 0) return false;
  *out = DeviceInfo;
  ShowDeviceIdentity();
  return true;
}

CommitCheck Judge(const CommitToVerify& commit, const DeviceIdentity* seen) {
  if (seen == nullptr) return CommitCheck::kNotVerified;
  if (!SameUnit(*seen, commit.chosenFor)) return CommitCheck::kOtherUnit;
  return seen->codeS == commit.imageLevel ? CommitCheck::kVerified : CommitCheck::kNotTaken;
}

const char* VerdictLine(CommitCheck check) {
  switch (check) {
    case CommitCheck::kVerified: return "Verified o.k.";
    case CommitCheck::kNotTaken: return "Error: the device did not take the new firmware";
    case CommitCheck::kOtherUnit: return "Error: device changed during update";
    default: return "Not verified: no answer after the final frame";
  }
}

}  // namespace

void SetCommitVerification(bool on) { verification = on; }

int VerifyCommits(int result) {
  const std::vector<CommitToVerify> commits = RecordBeginVerification(result);
  if (!verification || commits.empty() || (result != 0 && result != 1 && result != 2)) return result;
  if (AdapterHandle == nullptr) return result;  // nothing to ask through: all stay not verified

  bool needBehind = false;
  for (const CommitToVerify& c : commits) needBehind = needBehind || c.behindBridge;

  // The replayer runs the step where the trace says it ran.
  TraceMark("verify");
  // As the cycle reaches them: the device at the adapter after a reset, then
  // the one behind it through the bridge frame.
  PulseResetLine();
  HostSleep(kAfterResetMs);
  DeviceIdentity front{}, behind{};
  const bool frontRead = ReadIdentity(&front);
  bool behindRead = false;
  if (needBehind && frontRead && EnterBridgeMode() == 0) {
    AppendStatusLine("Bridge mode activated");
    behindRead = DetectDevice(1) == 0 && ReadIdentity(&behind);
    // The bridge device answering for itself: no device behind it spoke.
    if (behindRead && SameUnit(behind, front)) behindRead = false;
  }

  bool notTaken = false, otherUnit = false, unansweredVerified = false;
  for (const CommitToVerify& c : commits) {
    const DeviceIdentity* seen = c.behindBridge ? (behindRead ? &behind : nullptr) : (frontRead ? &front : nullptr);
    const CommitCheck check = Judge(c, seen);
    RecordVerification(c.index, seen, check);
    AppendStatusLine(VerdictLine(check));
    // A device that did not answer R6 and runs its old level refused its
    // final frame, and the cycle's own result says so already.
    notTaken = notTaken || (check == CommitCheck::kNotTaken && c.acknowledged);
    otherUnit = otherUnit || check == CommitCheck::kOtherUnit;
    // The device at the adapter's final frame is the cycle's last step; a
    // device behind a bridge whose final frame failed ended the cycle before
    // the bridge device's turn, which no verdict makes good.
    if (!c.acknowledged && !c.behindBridge && check == CommitCheck::kVerified) unansweredVerified = true;
  }
  if (notTaken) return kResultNotTaken;
  if (otherUnit) return 7;
  if (result != 0 && unansweredVerified) return 0;
  return result;
}
