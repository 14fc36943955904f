#include "station/update_record.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "control/detection.h"
#include "link/line_trace.h"
#include "update/update_data.h"

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace {

// One device the cycle identified, in the order the cycle reached it, and
// the facts the logic told about it (update/cycle_events.h).
struct DeviceSeen {
  const char* role = "direct";  // "direct", "bridge" or "behind-bridge"
  DeviceIdentity before{};
  bool imageChosen = false;
  std::string imageName, imageVersion;
  DeviceIdentity chosenFor{};  // the identity its image was chosen for
  uint32_t imageLevel = 0;     // the level that image brings
  const char* noImage = nullptr;  // why it gets none
  int progress = -1;              // last percentage shown while writing it
  bool changed = false;           // another unit answered before its final frame
  bool finalSent = false;         // its final frame went out
  bool answered = false;          // it answered the final frame (or the attempts ran out)
  FinalAnswer answer = FinalAnswer::kNoReply;
  int unanswered = 0;             // attempts of its final frame with no valid reply
  bool asked = false;  // the verify step was to ask it
  bool judged = false;  // and gave a verdict
  Verdict verdict = Verdict::kNotVerified;
  DeviceIdentity after{};  // as read after the commit
  bool hasAfter = false;
};

struct Cycle {
  bool running = false;
  bool found = false;  // a device answered the presence probes
  uint64_t startUtc = 0, startMonotonic = 0;
  std::string serialSeen;
  bool bridge = false;
  std::vector<DeviceSeen> devices;
  int atAdapter = -1, behind = -1;  // the devices' places in `devices`
  uint32_t retried = 0;
  uint32_t writesSeen = 0;  // none: the binding does not report to the line trace
  std::vector<uint8_t> lastFrame;
  bool verifying = false;  // the cycle is over; VerifyCommits asks the devices
  int cycleResult = 0;     // RunUpdateCycle's own result, once verifying
  int result = 0;          // the record's
  bool stopped = false;    // a stop ended it
};

Cycle cycle;
uint64_t (*utcClock)() = nullptr;
uint64_t (*monotonicClock)() = nullptr;
std::string hostName;
bool hostNameSet = false;
std::string serialGiven;

uint64_t SystemUtcMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t SteadyMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t UtcNow() { return utcClock != nullptr ? utcClock() : SystemUtcMillis(); }
uint64_t MonotonicNow() { return monotonicClock != nullptr ? monotonicClock() : SteadyMillis(); }

std::string SystemHostName() {
#ifdef _WIN32
  const char* name = std::getenv("COMPUTERNAME");
  return name != nullptr ? name : "";
#else
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
#endif
}

// --- what the adapter binding reports ---

// Retried frames: a frame written again right after itself. Presence probes
// are repeated by design and are not frames of an exchange; the bridge frame
// is sent three times on a device without a bridge, which is no retry either.
void OnWrite(const uint8_t* bytes, uint32_t count, AdapterStatus status) {
  (void)status;
  ++cycle.writesSeen;
  if (count == kProbeLength && std::memcmp(bytes, probeFrame, kProbeLength) == 0) return;
  std::vector<uint8_t> frame(bytes, bytes + count);
  const uint8_t* bridgeEntry = updateDataSet->bridgeEntry;
  const bool isBridge = bridgeEntry != nullptr && count == bridgeEntry[1] &&
                        std::memcmp(bytes, bridgeEntry + 2, count) == 0;
  if (!isBridge && frame == cycle.lastFrame) ++cycle.retried;
  cycle.lastFrame = std::move(frame);
}

void OnResetLine(bool asserted, AdapterStatus) {
  // A frame after a reset starts afresh: no retry of the one before it.
  if (asserted) cycle.lastFrame.clear();
}

void OnDeviceInfo(const char* serialNumber, const char*) {
  if (serialNumber[0] != '\0') cycle.serialSeen = serialNumber;
}

const TraceListener recordListener = {OnResetLine, OnDeviceInfo, OnWrite};

// --- what the logic tells ---

int& Place(EventDevice device) { return device == EventDevice::kBehindBridge ? cycle.behind : cycle.atAdapter; }

DeviceSeen* About(EventDevice device) {
  const int at = Place(device);
  return at >= 0 ? &cycle.devices[static_cast<size_t>(at)] : nullptr;
}

// An identity read in the cycle: a device met for the first time, or the one
// known read again (after a reset, before its image is chosen: `before` is
// what the choice will be made for). Once a choice is made, a change of unit
// is the logic's to tell (kDeviceChanged). One entry per unit: a unit already
// met at the other place, moved there by the operator, keeps its own entry
// and facts, and the unit that held the place keeps its entry too.
void OnIdentity(const CycleEvent& e) {
  DeviceSeen* d = About(e.device);
  if (d != nullptr && (d->imageChosen || d->noImage != nullptr)) return;
  if (d == nullptr || !SameUnit(d->before, e.identity)) {
    for (size_t i = 0; i < cycle.devices.size(); ++i) {
      if (!SameUnit(cycle.devices[i].before, e.identity)) continue;
      Place(e.device) = static_cast<int>(i);
      return;
    }
  }
  if (d == nullptr) {
    DeviceSeen seen;
    seen.role = e.device == EventDevice::kBehindBridge ? "behind-bridge" : cycle.bridge ? "bridge" : "direct";
    seen.before = e.identity;
    cycle.devices.push_back(seen);
    Place(e.device) = static_cast<int>(cycle.devices.size()) - 1;
  } else {
    d->before = e.identity;
  }
}

// The first choice made for a unit stands: one met again at another place
// after its image was written is not made "up to date" by its new level.
void OnChoice(DeviceSeen& d, const CycleEvent& e) {
  if (d.imageChosen || d.noImage != nullptr) return;
  d.before = e.identity;
  if (e.kind == CycleEventKind::kUpToDate) {
    d.noImage = "up to date";
  } else if (e.kind == CycleEventKind::kNoImage) {
    d.noImage = "no image fits";
  } else {
    d.imageChosen = true;
    d.imageName = e.image != nullptr ? e.image : "";
    d.imageVersion = e.version != nullptr ? e.version : "";
    d.chosenFor = e.identity;
    d.imageLevel = e.level;
  }
}

void OnVerdict(DeviceSeen& d, const CycleEvent& e) {
  d.judged = true;
  d.verdict = e.verdict;
  d.hasAfter = e.verdict != Verdict::kNotVerified;
  if (d.hasAfter) d.after = e.identity;
}

void OnEvent(const CycleEvent& e) {
  if (!cycle.running) return;
  if (cycle.verifying) {
    DeviceSeen* d = About(e.device);
    if (e.kind == CycleEventKind::kVerdict && d != nullptr && d->asked) OnVerdict(*d, e);
    return;
  }
  switch (e.kind) {
    case CycleEventKind::kDetected: cycle.found = true; return;
    case CycleEventKind::kIdentityRead:
      cycle.found = true;
      OnIdentity(e);
      return;
    case CycleEventKind::kBridgeOn:
      cycle.bridge = true;
      if (DeviceSeen* d = About(EventDevice::kAtAdapter)) d->role = "bridge";
      return;
    case CycleEventKind::kNoDeviceBehind:
      // The bridge device answered for itself: one device, on the direct path.
      if (cycle.behind >= 0 && cycle.behind != cycle.atAdapter)
        cycle.devices.erase(cycle.devices.begin() + cycle.behind);
      cycle.behind = -1;
      cycle.bridge = false;
      if (DeviceSeen* d = About(EventDevice::kAtAdapter)) d->role = "direct";
      return;
    default: break;
  }
  DeviceSeen* d = About(e.device);
  if (d == nullptr) return;
  switch (e.kind) {
    case CycleEventKind::kImageChosen:
    case CycleEventKind::kUpToDate:
    case CycleEventKind::kNoImage: OnChoice(*d, e); break;
    case CycleEventKind::kProgress: d->progress = e.value; break;
    case CycleEventKind::kDeviceChanged: d->changed = true; break;
    case CycleEventKind::kFinalSent: d->finalSent = true; break;
    case CycleEventKind::kFinalAnswered:
      d->answered = true;
      d->answer = e.answer;
      d->unanswered = e.value;
      break;
    default: break;
  }
}

}  // namespace

void RecordSetClocks(uint64_t (*utcMillis)(), uint64_t (*monotonicMillis)()) {
  utcClock = utcMillis;
  monotonicClock = monotonicMillis;
}

void RecordSetHostName(const char* name) {
  hostName = name != nullptr ? name : "";
  hostNameSet = name != nullptr;
}

void RecordSetAdapterSerial(const char* serialNumber) { serialGiven = serialNumber != nullptr ? serialNumber : ""; }

void RecordBeginCycle() {
  cycle = Cycle();
  cycle.running = true;
  cycle.startUtc = UtcNow();
  cycle.startMonotonic = MonotonicNow();
  TraceSetListener(&recordListener);
  AddCycleEventListener(OnEvent);
}

const char* RecordResultMeaning(int result) {
  switch (result) {
    case kResultInterrupted: return "interrupted: the run was stopped before the cycle ended";
    case kResultUpdated: return "updated";
    case kResultDeviceLost: return "device lost: not detected, or the final frame not echoed";
    case kResultFinalRefused: return "the final frame was not accepted";
    case kResultIdentity: return "identity not read, or another device before the final frame";
    case kResultNoImage: return "no image fits the device";
    case kResultUpToDate: return "the device is up to date";
    case kResultFrameRefused: return "an image frame was not accepted in five attempts";
    case kResultNotTaken: return "the device did not take the new firmware: it answered the final frame but runs its old level";
    default: return "unknown result";
  }
}

namespace {

using Json = nlohmann::ordered_json;

// A record's text as a JSON string value (RecordTextUtf8), so any serial
// number or host name gives valid JSON and its bytes can be told apart again.
Json Text(const std::string& text) { return Json(RecordTextUtf8(text)); }

// Everything past ASCII escaped as \u00XX, as the record has always been.
std::string Dump(const Json& value) { return value.dump(-1, ' ', true); }

}  // namespace

std::string JsonString(const std::string& text) { return Dump(Text(text)); }

namespace {

std::string UtcText(uint64_t millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<unsigned>(millis % 1000));
  return text;
}

std::string Hex4(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

Json IdentityJson(const DeviceIdentity& id) {
  return Json{{"id_a", id.idA}, {"id_b", id.idB}, {"h", Hex4(id.codeH)}, {"b", Hex4(id.codeB)}, {"s", Hex4(id.codeS)}};
}

bool SaidR6(const DeviceSeen& d) { return d.answered && d.answer == FinalAnswer::kCommitted; }

// What became of a device, from its own facts alone: what it said when
// asked after its final frame outweighs its answer to it, and a device
// neither answered nor seen afterwards is not given a state it did not show.
const char* DeviceState(const DeviceSeen& d) {
  if (d.noImage != nullptr) return d.noImage == std::string("up to date") ? "up-to-date" : "no-image";
  if (!d.imageChosen) return "not-programmed";
  if (d.judged && d.verdict == Verdict::kVerified) return "committed";
  if (d.judged && d.verdict == Verdict::kNotTaken && SaidR6(d)) return "not-taken";
  if (d.changed) return "changed";  // its final frame was not sent
  // It said R6 and was not seen since (another unit answered in its place,
  // or none): that much, no more.
  if (SaidR6(d)) return "acknowledged";
  // A refusal is evidence that it kept its firmware only when every attempt
  // was answered (one unanswered may have committed, and a unit refuses a
  // final frame once it has committed one) and no other unit was found in its
  // place when asked (that one may have answered).
  const bool refused = d.answered && d.answer == FinalAnswer::kRefused && d.unanswered == 0 &&
                       !(d.judged && d.verdict == Verdict::kOtherUnit);
  const bool runsOld = d.judged && d.verdict == Verdict::kNotTaken;
  if (d.finalSent && !refused && !runsOld) return "unconfirmed";
  if (cycle.stopped && !d.finalSent) return "interrupted";
  return "failed";
}

// The verify field: null when the device was not to be asked (no final frame
// went to it), "not-verified" when it was and did not answer (or a stop came first).
const char* CheckName(const DeviceSeen& d) {
  if (!d.asked && !d.finalSent) return nullptr;
  if (!d.judged) return "not-verified";
  switch (d.verdict) {
    case Verdict::kVerified: return "verified";
    case Verdict::kNotVerified: return "not-verified";
    case Verdict::kNotTaken: return "not-taken";
    case Verdict::kOtherUnit: return "other-unit";
  }
  return nullptr;
}

}  // namespace

bool RecordEndCycle(int result, std::string* json) {
  TraceSetListener(nullptr);
  RemoveCycleEventListener(OnEvent);
  if (!cycle.running) return false;
  cycle.running = false;
  cycle.stopped = result == kResultInterrupted;
  // A stop during the verify step after an update that succeeded ends the
  // step, not the update. After any other result the step might have turned
  // it round: the cycle stays interrupted. Each device's state is its own.
  if (cycle.stopped && cycle.verifying && cycle.cycleResult == kResultUpdated) result = kResultUpdated;
  cycle.result = result;
  if (!cycle.found) return false;

  const uint64_t endUtc = UtcNow();
  const uint64_t duration = MonotonicNow() - cycle.startMonotonic;
  if (!hostNameSet) {
    hostName = SystemHostName();
    hostNameSet = true;
  }
  const std::string serial = !cycle.serialSeen.empty() ? cycle.serialSeen : serialGiven;

  Json record;
  record["v"] = 2;
  record["start"] = UtcText(cycle.startUtc);
  record["end"] = UtcText(endUtc);
  record["duration_ms"] = duration;
  record["host"] = Text(hostName);
  record["adapter"] = Text(serial);
  record["path"] = cycle.bridge ? "bridge" : "direct";
  Json devices = Json::array();
  for (size_t i = 0; i < cycle.devices.size(); ++i) {
    const DeviceSeen& d = cycle.devices[i];
    Json device;
    device["role"] = d.role;
    device["before"] = IdentityJson(d.before);
    device["after"] = d.hasAfter ? IdentityJson(d.after) : Json(nullptr);
    device["image"] = d.imageChosen ? Json{{"name", Text(d.imageName)}, {"version", Text(d.imageVersion)}} : Json(nullptr);
    device["no_image"] = d.noImage != nullptr ? Json(d.noImage) : Json(nullptr);
    device["progress"] = d.progress >= 0 ? Json(d.progress) : Json(nullptr);
    device["state"] = DeviceState(d);
    device["verify"] = CheckName(d) != nullptr ? Json(CheckName(d)) : Json(nullptr);
    devices.push_back(std::move(device));
  }
  record["devices"] = std::move(devices);
  record["result"] = result;
  record["result_text"] = RecordResultMeaning(result);
  // A cycle that found a device wrote its probes; without a write seen the
  // binding does not report them, and the count is unknown rather than 0.
  record["retried_frames"] = cycle.writesSeen > 0 ? Json(cycle.retried) : Json(nullptr);
  const std::string out = Dump(record);
  *json = out;
  return true;
}

namespace {

const char* RoleWords(const char* role) {
  if (std::strcmp(role, "bridge") == 0) return "the bridge device";
  if (std::strcmp(role, "behind-bridge") == 0) return "the device behind the bridge";
  return "the device";
}

const char* StateWords(const std::string& state) {
  if (state == "committed") return "was committed: asked after it, it runs the new firmware";
  if (state == "acknowledged")
    return "answered its final frame (it said it committed) but was not seen after it: check its level";
  if (state == "interrupted") return "was NOT committed and still runs its old firmware";
  if (state == "unconfirmed")
    return "was sent its final frame, which it did not confirm: it may run the new firmware; update it again";
  if (state == "not-programmed") return "was not reached: its firmware is as it was";
  if (state == "up-to-date") return "was up to date: nothing was written";
  if (state == "no-image") return "has no image in this release: nothing was written";
  if (state == "changed") return "was swapped during its update: the final frame was not sent";
  if (state == "not-taken")
    return "answered its final frame but still runs its old firmware: it did not take the new firmware";
  return "failed: it still runs its old firmware";
}

}  // namespace

int RecordLastResult() { return cycle.result; }

std::string RecordDevicesInWords() {
  if (!cycle.found) return "";
  if (cycle.devices.empty()) return "the device found was not identified: nothing was written";
  std::string out;
  // The device behind the bridge first: it is the one updated first.
  for (size_t k = cycle.devices.size(); k-- > 0;) {
    const DeviceSeen& d = cycle.devices[k];
    char id[32];
    std::snprintf(id, sizeof id, " (%05u:%05u) ", d.before.idA, d.before.idB);
    if (!out.empty()) out += "; ";
    out += std::string(RoleWords(d.role)) + id + StateWords(DeviceState(d));
  }
  return out;
}

std::vector<CommitToVerify> RecordBeginVerification(int cycleResult) {
  std::vector<CommitToVerify> out;
  if (!cycle.running) return out;
  cycle.verifying = true;
  cycle.cycleResult = cycleResult;
  // Its frames are no retries.
  TraceSetListener(nullptr);
  for (DeviceSeen& d : cycle.devices) {
    if (!d.imageChosen || !d.finalSent) continue;
    d.asked = true;  // "not verified" until it has answered
    const bool behind = std::strcmp(d.role, "behind-bridge") == 0;
    out.push_back({behind ? EventDevice::kBehindBridge : EventDevice::kAtAdapter, d.chosenFor, d.imageLevel, SaidR6(d)});
  }
  return out;
}
