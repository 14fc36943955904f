#include "station/update_record.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "control/detection.h"
#include "control/identification.h"
#include "link/line_trace.h"
#include "update/programming.h"
#include "update/update_data.h"

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace {

struct Identity {
  unsigned idA = 0, idB = 0, codeH = 0, codeB = 0, codeS = 0;
};

// One device the cycle identified, in the order the cycle reached it.
struct DeviceSeen {
  const char* role = "direct";  // "direct", "bridge" or "behind-bridge"
  Identity before;
  bool readAgain = false;    // identified again once its image was written
  Identity after;            // as read after the commit (VerifyCommits)
  bool hasAfter = false;
  bool imageChosen = false;  // a version line named the image it gets
  std::string imageName, imageVersion;
  DeviceIdentity chosenFor{};  // the identity its image was chosen for
  uint32_t imageLevel = 0;     // the level that image brings
  CommitCheck check = CommitCheck::kNone;
  const char* noImage = nullptr;  // why it gets none
  int progress = -1;              // last percentage shown while writing it
  bool finalSent = false;         // its held-back final frame went out at least once
  bool finalAccepted = false;     // the cycle went on past its final frame (the next reset pulse)
};

struct Cycle {
  bool running = false;
  bool found = false;  // a device answered the presence probes
  uint64_t startUtc = 0, startMonotonic = 0;
  std::string serialSeen;
  bool bridge = false;
  bool expectBehind = false;  // bridge mode is on, the device behind not yet identified
  std::vector<DeviceSeen> devices;
  int target = -1;  // the device the next image lines are about
  bool deviceChanged = false;
  uint32_t retried = 0;
  uint32_t writesSeen = 0;  // none: the binding does not report to the line trace
  std::vector<uint8_t> lastFrame;
  bool verifying = false;  // the cycle is over; VerifyCommits asks the devices
  int cycleResult = 0;     // RunUpdateCycle's own result, once verifying
  int result = 0;          // as RecordEndCycle was given it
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
  if (deferredLength != 0 && count == deferredLength && std::memcmp(bytes, DeferredFrame, count) == 0 &&
      cycle.target >= 0)
    cycle.devices[cycle.target].finalSent = true;
  if (count == kProbeLength && std::memcmp(bytes, probeFrame, kProbeLength) == 0) return;
  std::vector<uint8_t> frame(bytes, bytes + count);
  const uint8_t* bridgeEntry = updateDataSet->bridgeEntry;
  const bool isBridge = bridgeEntry != nullptr && count == bridgeEntry[1] &&
                        std::memcmp(bytes, bridgeEntry + 2, count) == 0;
  if (!isBridge && frame == cycle.lastFrame) ++cycle.retried;
  cycle.lastFrame = std::move(frame);
}

// Takes the text of field `key` ("key=\"...\"") from a results string, undoing
// the trace's quoting.
std::string QuotedField(const char* results, const char* key) {
  const std::string pattern = std::string(key) + "=\"";
  const char* p = std::strstr(results, pattern.c_str());
  if (p == nullptr) return "";
  p += pattern.size();
  std::string out;
  for (; *p != '\0' && *p != '"'; ++p) {
    if (*p == '\\' && p[1] == 'x' && p[2] && p[3]) {
      unsigned value = 0;
      std::sscanf(p + 2, "%2x", &value);
      out += static_cast<char>(value);
      p += 3;
    } else if (*p == '\\' && p[1] != '\0') {
      out += *++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void OnCall(const char* call, const char* arguments, AdapterStatus status, const char* results) {
  (void)arguments;
  // A final frame that failed ends the cycle; one accepted is followed by the
  // reset pulse that starts the bridge device's turn. A stop can land between
  // the two, before the bridge device's identity shows.
  if (std::strcmp(call, "AdapterSetResetLine") == 0 && cycle.target >= 0) {
    if (cycle.devices[cycle.target].finalSent) cycle.devices[cycle.target].finalAccepted = true;
    // The pulse after the device behind a bridge starts the bridge device's
    // own turn, whether or not its identity line shows (H:0000 shows none).
    if (cycle.bridge && cycle.target > 0) cycle.target = 0;
  }
  // A frame after a reset starts afresh: no retry of the one before it.
  if (std::strcmp(call, "AdapterSetResetLine") == 0) cycle.lastFrame.clear();
  if (status == 0 && std::strcmp(call, "AdapterGetDeviceInfo") == 0) {
    const std::string serial = QuotedField(results, "serial");
    if (!serial.empty()) cycle.serialSeen = serial;
  }
}

const TraceListener recordListener = {OnCall, OnWrite};

// --- the status log's lines ---

bool ParseIdentity(const char* text, Identity* out) {
  char tail = 0;
  return std::sscanf(text, "ID (%u:%u) H:%X B:%X S:%X%c", &out->idA, &out->idB, &out->codeH,
                     &out->codeB, &out->codeS, &tail) == 5;
}

// "NAME ver. 01.20", the line SelectUpdateImage shows for the image it chose.
bool ParseVersionLine(const char* text, std::string* name, std::string* version) {
  const char* mark = std::strstr(text, " ver. ");
  if (mark == nullptr || mark == text) return false;
  const char* v = mark + 6;
  if (std::strlen(v) != 5 || v[2] != '.') return false;
  name->assign(text, mark);
  version->assign(v);
  return true;
}

DeviceSeen* Target() { return cycle.target >= 0 ? &cycle.devices[cycle.target] : nullptr; }

void OnIdentity(const Identity& id) {
  DeviceSeen* target = Target();
  if (cycle.devices.empty()) {
    cycle.devices.push_back(DeviceSeen{});
    cycle.devices.back().before = id;
    cycle.target = 0;
  } else if (cycle.expectBehind) {
    cycle.expectBehind = false;
    DeviceSeen behind;
    behind.role = "behind-bridge";
    behind.before = id;
    cycle.devices.push_back(behind);
    cycle.target = static_cast<int>(cycle.devices.size()) - 1;
  } else if (target != nullptr && target->imageChosen && !target->readAgain) {
    // Read again once the image is written, before the final frame.
    target->readAgain = true;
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
}

void RecordStatusLine(const char* text, bool replaced) {
  if (!cycle.running || cycle.verifying) return;
  DeviceSeen* target = Target();
  if (replaced) {
    int percent = -1;
    if (target != nullptr && std::sscanf(text, "Programming, please wait (%d%%)", &percent) == 1)
      target->progress = percent;
    return;
  }
  Identity id;
  std::string name, version;
  if (std::strcmp(text, "Device detected.") == 0) {
    cycle.found = true;
  } else if (ParseIdentity(text, &id)) {
    cycle.found = true;
    OnIdentity(id);
  } else if (std::strcmp(text, "Bridge mode activated") == 0) {
    cycle.bridge = true;
    cycle.expectBehind = true;
    // A device whose hardware code is 0 shows no identity line: the bridge
    // device is the one just identified all the same.
    if (cycle.devices.empty()) {
      cycle.devices.push_back(DeviceSeen{});
      cycle.devices[0].before = Identity{DeviceInfo.idA, DeviceInfo.idB, DeviceInfo.codeH, DeviceInfo.codeB, DeviceInfo.codeS};
      cycle.target = 0;
    }
    cycle.devices[0].role = "bridge";
  } else if (std::strcmp(text, "No device behind the bridge") == 0) {
    cycle.bridge = false;
    cycle.expectBehind = false;
    if (!cycle.devices.empty()) cycle.devices[0].role = "direct";
  } else if (target != nullptr && ParseVersionLine(text, &name, &version)) {
    target->imageChosen = true;
    target->imageName = name;
    target->imageVersion = version;
    // The line is written as the image is chosen, from DeviceInfo as it is
    // now. Without a bridge the direct path shows no identity line before it,
    // so a unit swapped since the first one is known only here.
    target->chosenFor = DeviceInfo;
    target->before = Identity{DeviceInfo.idA, DeviceInfo.idB, DeviceInfo.codeH, DeviceInfo.codeB, DeviceInfo.codeS};
    const int slot = FindUpdateImage(DeviceInfo);
    if (slot >= 0) target->imageLevel = ImageS(updateDataSet->imageTable[slot]);
  } else if (target != nullptr && std::strcmp(text, "Device is up to date") == 0) {
    target->imageChosen = false;
    target->noImage = "up to date";
  } else if (target != nullptr && std::strcmp(text, "Error: No update data found") == 0) {
    target->noImage = "no image fits";
  } else if (std::strcmp(text, "Error: device changed during update") == 0) {
    cycle.deviceChanged = true;
  }
}

const char* RecordResultMeaning(int result) {
  switch (result) {
    case kRecordInterrupted: return "interrupted: the run was stopped before the cycle ended";
    case 0: return "updated";
    case 1: return "device lost: not detected, or the final frame not echoed";
    case 2: return "the final frame was not accepted";
    case 7: return "identity not read, or another device before the final frame";
    case 121: return "no image fits the device";
    case 122: return "the device is up to date";
    case 201: return "an image frame was not accepted in five attempts";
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

Json IdentityJson(const Identity& id) {
  return Json{{"id_a", id.idA}, {"id_b", id.idB}, {"h", Hex4(id.codeH)}, {"b", Hex4(id.codeB)}, {"s", Hex4(id.codeS)}};
}

// The device answered its final frame with R6. The device behind a bridge
// was finished once the cycle went on to the bridge itself.
bool Acknowledged(size_t index, int cycleResult) {
  const DeviceSeen& d = cycle.devices[index];
  return static_cast<int>(index) != cycle.target || cycleResult == 0 || d.finalAccepted;
}

// What became of a device, given where the cycle ended. What the device said
// after its commit outweighs what it answered to the final frame.
const char* DeviceState(size_t index, int result) {
  const DeviceSeen& d = cycle.devices[index];
  if (d.noImage != nullptr) return d.noImage == std::string("up to date") ? "up-to-date" : "no-image";
  if (!d.imageChosen) return "not-programmed";
  if (d.check == CommitCheck::kVerified) return "committed";
  const int cycleResult = cycle.verifying ? cycle.cycleResult : result;
  if (Acknowledged(index, cycleResult)) return d.check == CommitCheck::kNotTaken ? "not-taken" : "committed";
  if (d.check == CommitCheck::kOtherUnit) return "changed";
  if (cycleResult == kRecordInterrupted || result == kRecordInterrupted) return d.finalSent ? "unconfirmed" : "interrupted";
  return cycle.deviceChanged ? "changed" : "failed";
}

const char* CheckName(CommitCheck check) {
  switch (check) {
    case CommitCheck::kVerified: return "verified";
    case CommitCheck::kNotVerified: return "not-verified";
    case CommitCheck::kNotTaken: return "not-taken";
    case CommitCheck::kOtherUnit: return "other-unit";
    case CommitCheck::kNone: break;
  }
  return nullptr;
}

}  // namespace

bool RecordEndCycle(int result, std::string* json) {
  TraceSetListener(nullptr);
  if (!cycle.running) return false;
  cycle.running = false;
  // A stop during the verify step ends the step, not the update: the cycle
  // had ended with its own result, and the devices not yet asked stay not
  // verified.
  if (result == kRecordInterrupted && cycle.verifying) result = cycle.cycleResult;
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
    device["state"] = DeviceState(i, result);
    device["verify"] = CheckName(d.check) != nullptr ? Json(CheckName(d.check)) : Json(nullptr);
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
  if (state == "committed") return "was committed: it runs the new firmware";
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
    const std::string state = DeviceState(k, cycle.result);
    out += std::string(RoleWords(d.role)) + id +
           (state == "committed" && d.check == CommitCheck::kNotVerified
                ? "was committed (it answered its final frame) but was not verified"
                : StateWords(state));
  }
  return out;
}

std::vector<CommitToVerify> RecordBeginVerification(int cycleResult) {
  std::vector<CommitToVerify> out;
  if (!cycle.running) return out;
  cycle.verifying = true;
  cycle.cycleResult = cycleResult;
  // Its frames are no retries, and its reset pulse no sign that a final
  // frame was accepted.
  TraceSetListener(nullptr);
  for (size_t i = 0; i < cycle.devices.size(); ++i) {
    DeviceSeen& d = cycle.devices[i];
    if (!d.imageChosen || !d.finalSent) continue;
    d.check = CommitCheck::kNotVerified;  // until it has answered
    out.push_back({i, std::strcmp(d.role, "behind-bridge") == 0, d.chosenFor, d.imageLevel,
                   Acknowledged(i, cycleResult)});
  }
  return out;
}

void RecordVerification(size_t index, const DeviceIdentity* seen, CommitCheck check) {
  if (!cycle.running || index >= cycle.devices.size()) return;
  DeviceSeen& d = cycle.devices[index];
  d.check = check;
  d.hasAfter = seen != nullptr;
  if (seen != nullptr) d.after = Identity{seen->idA, seen->idB, seen->codeH, seen->codeB, seen->codeS};
}
