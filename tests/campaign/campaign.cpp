#include "tests/campaign/campaign.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>

#include "status/status_log.h"
#include "control/detection.h"
#include "control/identification.h"
#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "link/frame_exchange.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include <nlohmann/json.hpp>
#include "link/stop_request.h"
#include "station/recorded_cycle.h"
#include "station/update_record.h"
#include "sim/line_faults.h"
#include "sim/sim_host.h"
#include "sim/tq410.h"
#include "tests/campaign/scenario.h"
#include "tests/log_recorder.h"
#include "control/logic_reset.h"
#include "update/programming.h"
#include "update/update_data.h"

namespace campaign {

using sim::FaultRandom;
using sim::kMs;
using sim::kNever;
using sim::Nanos;

namespace {

std::string Format(const char* format, ...) {
  char text[600];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

double Ms(Nanos t) { return static_cast<double>(t) / kMs; }

// Every global of the update logic at its program-start value, this seed's
// release, and a main window, so the log's changes can be observed.
void ResetLogic(const UpdateDataSet* set) {
  ResetLogicState();
  updateDataSet = set;
  mainWindow = reinterpret_cast<void*>(0x4D57);
}

// --- time bounds, from the design's windows, counts and pauses ---

// One exchange at most: the write (all but the chip's 256 bytes), 100 ms of
// echo window and the reply window, each closing on a 1 ms poll of a
// millisecond tick.
double ExchangeMs(size_t length, uint32_t timeoutMs) {
  const double write = length > 256 ? (length - 256) * 0.2604167 : 0;
  return write + 104 + timeoutMs + 3;
}
constexpr double kDetectAttemptBoundMs = 2500 + 12;            // last pass: 6 ms sleep, a probe's write
const double kGetInfoBoundMs = 5 * (ExchangeMs(255, 200) + 25);  // each failure adds a 20 ms probe
double ProgramBoundMs(const ImageFacts& facts) {
  double ms = 5;
  for (size_t i = 0; i < facts.writes.size(); ++i)
    ms += 5 * (ExchangeMs(facts.writes[i].size(), facts.timeoutsMs[i]) + 201);
  if (!facts.commit.empty()) ms += 5 * (ExchangeMs(facts.commit.size(), 200) + 201);
  return ms;
}

// --- the host's frames, read back from what it put on the line ---

enum class FrameKind { kProbe, kGetInfo, kBridge, kWrite, kCommit, kAfterStop };

struct HostFrame {
  FrameKind kind;
  int slot = -1, index = -1;
  Nanos first, last;     // its first and last byte reached the far end
  size_t begin, end;     // indices in LineFaults::hostSent
};

struct KnownFrame {
  FrameKind kind;
  int slot, index;
  const Bytes* bytes;
};

}  // namespace

class Run {
 public:
  Run(const Scenario& sc, bool verbose, const char* tracePath, CycleKind kind)
      : sc_(sc), verbose_(verbose), tracePath_(tracePath), kind_(kind), random_(sc.seed ^ 0xC0FFEE1234ull) {}

  RunResult Go();

 private:
  // --- the command line's cycle ---
  static int CommandCycle();
  void OnCommandRecord(int result);
  void CheckRecordAgainstUnits(const nlohmann::json& record);
  // A stop (Ctrl+C) at the scenario's moment: the front end's handler ends
  // the cycle's record, then the run.
  struct StopLanded {};
  static void OnStop();
  static Run* current_;
  int commandResult_ = 0;  // the last recorded cycle's result

  // --- setup ---
  struct DeviceDraws {
    uint64_t bootSeed = 0, probeSalt = 0;
  };
  DeviceDraws DrawDevice(const DevicePlan& plan);
  sim::Tq410* MakeDevice(const DevicePlan& plan);
  void PlugUnit(int unit, Nanos t, bool boot);
  void NoteLine(Nanos t);
  void ArmEvents();
  void Fire(const Event& e, Nanos t);
  void Tick(Nanos t);

  // --- invariants as the run goes ---
  void OnLog();
  void CheckSuccess();
  void CheckDevice(const sim::Tq410* device, const char* who);
  void OperatorUnplugs(Nanos t);
  void CheckCommits();
  bool SoundReplyHeardToLastWrite() const;
  std::vector<std::pair<const sim::Tq410FrameRecord*, const Bytes*>> AlteredFramesTaken(
      const sim::Tq410& d, sim::Tq410Outcome outcome = sim::Tq410Outcome::kAccepted) const;
  bool LineDamageExplains(const sim::Tq410& d, const Bytes& image, std::string* why) const;
  // Devices that committed an image the line damaged past both CRC-16 checks.
  std::set<const sim::Tq410*> undetectable_;
  bool undetectableSuccess_ = false;  // the success being checked holds such an image

  // --- invariants over the whole record ---
  void CheckHostFrames();
  void CheckQuestions(bool returned);

  void Fail(const std::string& what);
  void Say(Nanos t, const std::string& text) {
    if (verbose_) std::printf("%12.3f ms  %s\n", Ms(t), text.c_str());
  }
  uint64_t& Figure(const std::string& name) { return result_.figures[name]; }

  const Scenario& sc_;
  bool verbose_;
  const char* tracePath_;
  CycleKind kind_;
  FaultRandom random_;
  RunResult result_;
  sim::World* world_ = nullptr;
  std::unique_ptr<sim::LineFaults> faults_;
  std::deque<sim::Tq410> devices_;  // stable addresses: the world and the relays keep pointers
  std::map<const sim::Tq410*, const DevicePlan*> plans_;
  // Each unit's device and the one behind its bridge, made once: a unit
  // plugged in again is the same unit, with its flash and level.
  std::map<int, std::pair<sim::Tq410*, sim::Tq410*>> unitDevices_;
  sim::Tq410* front_ = nullptr;
  sim::Tq410* behind_ = nullptr;
  int unit_ = 0, nextUnit_ = 1;
  std::vector<ImageFacts> facts_;  // per slot
  LogRecorder log_;
  std::vector<Event> pendingByBytes_;

  enum class Phase { kAdapterWait, kCycle, kAfterError, kAfterSuccess, kStopped };
  Phase phase_ = Phase::kAdapterWait;
  Nanos phaseSince_ = 0;
  Nanos adapterPresentSince_ = 0;
  Nanos silentSince_ = kNever;
  double cycleBoundMs_ = 0;
  int cycles_ = 0;
  bool bridgeThisCycle_ = false;
  // A device or adapter event (unplug, reset, pull, stall) struck this cycle:
  // a failure then has a cause of its own.
  bool disturbedThisCycle_ = false;
  std::vector<sim::SentByte> hostHeard_;  // bytes that reached the host's chip this cycle, after line faults
  sim::Tq410* bridged_ = nullptr;
  std::string lastError_;
  std::map<const sim::Tq410*, uint16_t> levelAtStart_;
  std::map<const sim::Tq410*, size_t> commitsAtStart_;
  std::map<const sim::Tq410*, size_t> commitsSeen_;
  uint64_t commitsTotal_ = 0;
  std::map<const sim::Tq410*, uint16_t> levelSeen_;  // the level before its latest commit
  bool operatorOut_ = false;
  Nanos lastOperatorUnplug_ = 0;
  std::vector<Nanos> successes_, cycleStarts_;
  double longestCycleMs_ = 0;
};

void Run::Fail(const std::string& what) {
  if (result_.passed) {
    result_.passed = false;
    result_.failure = what;
  }
  Say(world_ != nullptr ? world_->Now() : 0, "INVARIANT BROKEN: " + what);
  // End the run at the next look at the clock.
  sim::TheHost().deadline = world_ != nullptr ? world_->Now() : 0;
  phase_ = Phase::kStopped;
}

Run::DeviceDraws Run::DrawDevice(const DevicePlan& plan) {
  DeviceDraws draws;
  draws.bootSeed = random_.Next() | 1;
  if (plan.probeMiss > 0) draws.probeSalt = random_.Next();
  return draws;
}

sim::Tq410* Run::MakeDevice(const DevicePlan& plan) {
  sim::Tq410& d = devices_.emplace_back();
  d.identity = plan.identity;
  d.infoPayloadLength = plan.infoPayloadLength;
  // Each frame's bytes as the device took them: a commit of other data is
  // traced to the frame that brought it.
  d.keepFrames = true;
  d.bootTimeMax = sc_.bootMaxMs * sim::kMs;
  const DeviceDraws draws = DrawDevice(plan);
  d.bootSeed = draws.bootSeed;
  if (plan.probeMiss > 0) {
    const uint64_t salt = draws.probeSalt;
    const double miss = plan.probeMiss;
    d.answersProbe = [salt, miss](uint64_t n) { return !FaultRandom(salt ^ n * 0x9E3779B97F4A7C15ull).Chance(miss); };
  }
  for (const auto& refusal : plan.refusals) d.RefuseKey(refusal.key, refusal.times, refusal.code, refusal.command);
  plans_[&d] = &plan;
  levelAtStart_[&d] = d.identity.codeS;
  commitsAtStart_[&d] = 0;
  commitsSeen_[&d] = 0;
  levelSeen_[&d] = d.identity.codeS;
  return &d;
}

// A unit (device, and the one behind its bridge) becomes the far end of the line.
void Run::PlugUnit(int unit, Nanos t, bool boot) {
  unit_ = std::min<int>(unit, static_cast<int>(sc_.units.size()) - 1);
  const Unit& u = sc_.units[unit_];
  const auto known = unitDevices_.find(unit_);
  if (known == unitDevices_.end()) {
    front_ = MakeDevice(u.front);
    behind_ = u.bridge ? MakeDevice(u.behind) : nullptr;
    if (behind_ != nullptr) front_->SetBehind(behind_);
    unitDevices_[unit_] = {front_, behind_};
    if (boot) front_->plugged = false;
  } else {
    // The draws ran past the last unit: the same one comes back. Its draws
    // are taken as for a new device, so that the rest of the seed plays on
    // as before.
    DrawDevice(u.front);
    if (u.bridge) DrawDevice(u.behind);
    std::tie(front_, behind_) = known->second;
    Figure("units plugged in again") += 1;
    if (front_->plugged) front_->Unplug(*world_, t);
  }
  if (boot) front_->Plug(*world_, t);
  front_->Attach(*world_);
  Figure("units plugged in") += 1;
}

// Keeps track of since when the device has been gone from the line (unplugged,
// or the adapter pulled out): the disconnect wait must end within a bound of it.
void Run::NoteLine(Nanos t) {
  const bool silent = !world_->present || front_ == nullptr || !front_->plugged;
  if (silent && silentSince_ == kNever) silentSince_ = t;
  if (!silent) silentSince_ = kNever;
}

void Run::ArmEvents() {
  for (const Event& e : sc_.events) {
    if (e.byBytes) {
      pendingByBytes_.push_back(e);
    } else {
      const Nanos t = e.at * kMs;
      world_->At(t, [this, e, t] { Fire(e, t); });
    }
  }
  std::sort(pendingByBytes_.begin(), pendingByBytes_.end(),
            [](const Event& a, const Event& b) { return a.at > b.at; });
  world_->trace = [this](Nanos t, sim::Direction direction, uint8_t byte) {
    CheckCommits();
    if (direction != sim::Direction::kToDevice) {
      hostHeard_.push_back({t, byte});
      return;
    }
    while (!pendingByBytes_.empty() && pendingByBytes_.back().at <= faults_->hostSent.size()) {
      const Event e = pendingByBytes_.back();
      pendingByBytes_.pop_back();
      world_->At(t, [this, e, t] { Fire(e, t); });
    }
  };
}

void Run::Fire(const Event& e, Nanos t) {
  const Nanos until = t + e.durationMs * kMs;
  Say(t, Format("event: %s (%llu%s)", EventName(e.kind), static_cast<unsigned long long>(e.durationMs),
                e.kind == EventKind::kBurst ? " bytes" : " ms"));
  Figure(std::string("fault: ") + EventName(e.kind)) += 1;
  if (e.kind != EventKind::kStorm && e.kind != EventKind::kBurst) disturbedThisCycle_ = true;
  switch (e.kind) {
    case EventKind::kDeviceUnplug: {
      sim::Tq410* device = front_;
      device->Unplug(*world_, t);
      faults_->DropHeld();
      NoteLine(t);
      world_->At(until, [this, device, e, until] {
        if (front_ != device || device->plugged) return;
        if (e.swap) {
          Figure("fault: another unit plugged in mid-run") += 1;
          PlugUnit(nextUnit_++, until, true);
        } else {
          device->Plug(*world_, until);
        }
        Say(until, e.swap ? "a different unit is plugged in" : "the device is plugged in again");
        NoteLine(until);
      });
      break;
    }
    case EventKind::kDeviceReset: {
      sim::Tq410* device = front_;
      device->OnResetLine(*world_, t, true);
      faults_->DropHeld();
      world_->At(until, [this, device, until] {
        if (!world_->resetAsserted) device->OnResetLine(*world_, until, false);
      });
      break;
    }
    case EventKind::kAdapterPull:
      faults_->MarkCut();
      world_->Unplug();
      NoteLine(t);
      world_->At(until, [this, until] {
        world_->Plug();
        adapterPresentSince_ = until;
        Say(until, "the adapter is plugged in again");
        NoteLine(until);
      });
      break;
    case EventKind::kStall:
      faults_->Stall(t, until);
      break;
    case EventKind::kStorm:
      faults_->storms.push_back({t, until});
      break;
    case EventKind::kBurst:
      faults_->Burst(t, e.durationMs);
      break;
  }
}

// The operator pulls the device some seconds after the outcome is shown, and
// plugs one in (the same or another) once the next cycle has begun.
void Run::OperatorUnplugs(Nanos t) {
  const Nanos at = t + random_.Between(sc_.operatorUnplugMinMs, sc_.operatorUnplugMaxMs) * kMs;
  world_->At(at, [this, at] {
    if (front_ != nullptr && front_->plugged) {
      front_->Unplug(*world_, at);
      faults_->DropHeld();
      lastOperatorUnplug_ = at;
      if (phase_ == Phase::kCycle) disturbedThisCycle_ = true;
      Say(at, "operator unplugs the device");
    }
    operatorOut_ = true;
    NoteLine(at);
  });
}

// The watchdog: wherever the worker is, the design says when it must have
// moved on; a run that overstays is stuck.
void Run::Tick(Nanos t) {
  if (phase_ == Phase::kStopped) return;
  Nanos deadline = kNever;
  const char* what = "";
  switch (phase_) {
    case Phase::kAdapterWait:
      if (world_->present) {
        deadline = std::max(adapterPresentSince_, phaseSince_) + 300 * kMs;
        what = "an adapter is present but no cycle began";
      }
      break;
    case Phase::kCycle:
      deadline = phaseSince_ + static_cast<Nanos>(cycleBoundMs_ * kMs);
      what = "the update cycle overran the sum of its windows, attempts and pauses";
      break;
    case Phase::kAfterError:
      if (silentSince_ != kNever) {
        deadline = std::max(phaseSince_ + 2000 * kMs, silentSince_) + 1000 * kMs;
        what = "after an error, the device is gone but the worker did not start again";
      }
      break;
    case Phase::kAfterSuccess:
      if (silentSince_ != kNever) {
        deadline = std::max(phaseSince_, silentSince_) + 1000 * kMs;
        what = "after a success, the device is gone but the worker neither asked nor went on";
      }
      break;
    case Phase::kStopped:
      break;
  }
  // An operator who still sees the device connected while told to disconnect
  // it pulls it (again) after a while.
  if ((phase_ == Phase::kAfterError || phase_ == Phase::kAfterSuccess) && front_ != nullptr && front_->plugged &&
      t - std::max(phaseSince_, lastOperatorUnplug_) > 8000 * kMs) {
    front_->Unplug(*world_, t);
    faults_->DropHeld();
    lastOperatorUnplug_ = t;
    operatorOut_ = true;
    Say(t, "operator unplugs the device still connected");
    NoteLine(t);
  }
  if (t > deadline) Fail(Format("stuck: %s (%.0f ms since %.0f ms)", what, Ms(t - phaseSince_), Ms(phaseSince_)));
  world_->At(t + 100 * kMs, [this, t] { Tick(t + 100 * kMs); });
}

void Run::CheckDevice(const sim::Tq410* device, const char* who) {
  const uint16_t level = levelAtStart_[device];
  const int slot = ExpectedSlot(sc_.set, static_cast<uint16_t>(device->identity.codeH),
                                static_cast<uint16_t>(device->identity.codeB), level);
  if (slot < 0) {
    Fail(Format("\"Update done o.k.\" but %s (H:%04X S:%04X) had no image to take (%s)", who,
                device->identity.codeH, level, slot == -2 ? "up to date" : "none fits"));
    return;
  }
  const ImageFacts& facts = facts_[slot];
  if (undetectable_.count(device) != 0 && device->commits.size() > commitsAtStart_[device]) {
    undetectableSuccess_ = true;
    return;
  }
  if (device->commits.size() <= commitsAtStart_[device]) {
    Fail(Format("\"Update done o.k.\" but %s made no commit in this cycle", who));
  } else if (device->flash != facts.flash) {
    Fail(Format("\"Update done o.k.\" but %s holds %zu bytes that differ from image %d (%zu bytes)", who,
                device->flash.size(), slot, facts.flash.size()));
  } else if (device->identity.codeS != facts.commitLevel) {
    Fail(Format("\"Update done o.k.\" but %s is at level %04X, not %04X", who, device->identity.codeS,
                facts.commitLevel));
  }
}

// Whatever the host reports: a device commits only the image chosen for its
// own identity (as it stood before the commit), byte for byte. A commit of
// another image installs firmware the device was not meant to get: another
// type's, or an older one. Checked after every byte on the line, so no commit
// goes by unseen.
void Run::CheckCommits() {
  if (phase_ == Phase::kStopped) return;
  uint64_t total = 0;
  for (const sim::Tq410& d : devices_) total += d.commits.size();
  if (total == commitsTotal_) return;
  commitsTotal_ = total;
  for (const sim::Tq410& d : devices_) {
    if (d.commits.size() == commitsSeen_[&d]) continue;
    commitsSeen_[&d] = d.commits.size();
    const uint16_t before = levelSeen_[&d];
    levelSeen_[&d] = static_cast<uint16_t>(d.identity.codeS);
    Figure("checks: commits verified against the device's identity") += 1;
    const int slot = ExpectedSlot(sc_.set, static_cast<uint16_t>(d.identity.codeH),
                                  static_cast<uint16_t>(d.identity.codeB), before);
    std::string what;
    if (slot < 0) {
      what = slot == -2 ? "although it was up to date" : "although no image fits it";
    } else if (d.flash != facts_[slot].flash || d.identity.codeS != facts_[slot].commitLevel) {
      what = Format("that is not image %d chosen for it", slot);
    }
    // A frame damaged on the line whose CRC-16 still checks (odds about 2^-16
    // for damage that keeps its length) is taken by the device; the commit's
    // data check is the same CRC-16 over the same error and passes too. No
    // updater can tell; such a run is counted apart, never as a pass.
    std::string why;
    if (!what.empty() && slot >= 0 && d.identity.codeS == facts_[slot].commitLevel &&
        LineDamageExplains(d, facts_[slot].flash, &why)) {
      Figure("outcome: image damaged past both CRC-16 checks and committed (undetectable)") += 1;
      Say(world_->Now(), "device committed an image damaged on the line " + why);
      undetectable_.insert(&d);
      continue;
    }
    if (!what.empty()) {
      int got = -1;
      for (int k = 0; k < kImageSlots; ++k)
        if (facts_[k].valid && d.flash == facts_[k].flash) got = k;
      Fail(Format("device ID %u:%u (H:%04X B:%04X S:%04X) committed image %d (level %04X) %s", d.identity.idA,
                  d.identity.idB, d.identity.codeH, d.identity.codeB, before, got, d.identity.codeS, what.c_str()));
      return;
    }
  }
}

// Whether the image frame the host gave up on was answered with its own
// success code (R5 for its kind, else R8) in a reply that reached the host's
// chip whole while that frame was being sent and retried.
bool Run::SoundReplyHeardToLastWrite() const {
  const auto& sent = faults_->hostSent;
  // The last write frame sent, and the first of its run of copies.
  Bytes last;
  Nanos since = kNever;
  for (size_t i = sent.size(); i-- > 0;) {
    if (sent[i].byte != 0x35 || i + tq410::kMinFrame > sent.size()) continue;
    const size_t length = sent[i + 3].byte | sent[i + 4].byte << 8;
    if (length < tq410::kMinFrame || i + length > sent.size()) continue;
    Bytes frame(length);
    for (size_t k = 0; k < length; ++k) frame[k] = sent[i + k].byte;
    if (tq410::Crc16(frame.data(), frame.size()) != 0) continue;
    if (last.empty()) {
      const uint8_t command = frame[2];
      if (command != tq410::kWrite && command != tq410::kWriteLong && command != tq410::kWriteR5) return false;
      last = frame;
    } else if (frame != last) {
      break;
    }
    since = sent[i].t;
  }
  if (last.empty()) return false;
  const uint8_t key = last[1];
  Bytes h;
  for (const sim::SentByte& b : hostHeard_)
    if (b.t >= since) h.push_back(b.byte);
  for (size_t j = 0; j + 7 <= h.size(); ++j) {
    if (h[j] != kReplyLead || h[j + 1] != key || h[j + 2] < 2) continue;
    const size_t length = static_cast<size_t>(h[j + 2]) + 5;
    if (j + length > h.size() || FrameCrc16(h.data() + j, length) != 0) continue;
    const uint8_t r = static_cast<uint8_t>(((h[j + 3] + 0x5D) & 0xFF) ^ key);
    const uint8_t code = static_cast<uint8_t>(((h[j + 4] + 0x5D) & 0xFF) ^ key);
    if (r == 'R' && code == (last[2] == tq410::kWriteR5 ? '5' : '8')) return true;
  }
  return false;
}

// Image frames the device took (staged, by default) whose bytes are not the
// frame the host sent: the line altered them and their CRC-16 still came out
// right. For each, the frame the host sent.
std::vector<std::pair<const sim::Tq410FrameRecord*, const Bytes*>> Run::AlteredFramesTaken(
    const sim::Tq410& d, sim::Tq410Outcome outcome) const {
  std::vector<std::pair<const sim::Tq410FrameRecord*, const Bytes*>> out;
  for (const sim::Tq410FrameRecord& r : d.frames) {
    if (r.outcome != outcome || r.frame.size() < tq410::kMinFrame) continue;
    const Bytes* sent = nullptr;
    bool exact = false;
    for (const ImageFacts& f : facts_)
      for (const Bytes& w : f.writes) {
        exact = exact || w == r.frame;
        if (sent == nullptr && w[1] == r.key && w[2] == r.command && w.size() == r.frame.size()) sent = &w;
      }
    if (!exact && sent != nullptr) out.emplace_back(&r, sent);
  }
  return out;
}

// How the line turned `sent` into `taken`: the bytes lost, slipped in or
// changed, found by walking both and re-aligning on the next 8 bytes.
std::string DescribeAlteration(const Bytes& sent, const Bytes& taken) {
  auto same = [&](size_t i, size_t j) {
    for (size_t k = 0; k < 8; ++k) {
      if (i + k >= sent.size() || j + k >= taken.size()) return i + k >= sent.size() || j + k >= taken.size();
      if (sent[i + k] != taken[j + k]) return false;
    }
    return true;
  };
  std::string how;
  size_t i = 0, j = 0;
  while (i < sent.size() && j < taken.size()) {
    if (sent[i] == taken[j]) {
      ++i, ++j;
    } else if (same(i, j + 1)) {
      how += Format("%s%02X slipped in at offset %zu%s", how.empty() ? "" : "; ", taken[j], j,
                    j > 0 && taken[j] == taken[j - 1] ? " (a duplicate)" : "");
      ++j;
    } else if (same(i + 1, j)) {
      how += Format("%ssent byte %zu (%02X) lost", how.empty() ? "" : "; ", i, sent[i]);
      ++i;
    } else {
      how += Format("%sbyte %zu changed %02X>%02X", how.empty() ? "" : "; ", i, sent[i], taken[j]);
      ++i, ++j;
    }
  }
  if (i < sent.size()) how += Format("; the last %zu sent byte(s) not taken", sent.size() - i);
  if (j < taken.size()) how += Format("; %zu byte(s) taken past the end", taken.size() - j);
  return how;
}

// True when the device's flash, with every altered frame's data put back as
// the host sent it, is `image`: the damage on the line is the whole difference.
bool Run::LineDamageExplains(const sim::Tq410& d, const Bytes& image, std::string* why) const {
  const auto altered = AlteredFramesTaken(d);
  if (altered.empty()) return false;
  Bytes repaired = d.flash;
  for (const auto& [record, sent] : altered) {
    const uint8_t* body = sent->data() + tq410::kHeaderSize;
    const size_t dataSize = sent->size() - tq410::kHeaderSize - tq410::kCrcSize - tq410::kAddressSize;
    const uint32_t address = static_cast<uint32_t>(body[0] | body[1] << 8 | body[2] << 16 | body[3] << 24);
    if (address + dataSize > repaired.size()) return false;
    std::copy(body + tq410::kAddressSize, body + tq410::kAddressSize + dataSize, repaired.begin() + address);
    *why += Format("(frame key %02X, %zu bytes, staged at %.3f ms: %s; its CRC-16 still came out 0)", record->key,
                   sent->size(), Ms(record->received), DescribeAlteration(*sent, record->frame).c_str());
  }
  return repaired == image;
}

// "Update done o.k." only when every device programmed in this cycle has
// committed exactly the image chosen for it, byte for byte.
void Run::CheckSuccess() {
  Figure("checks: success verified against the device") += 1;
  if (front_ == nullptr) {
    Fail("\"Update done o.k.\" with no device on the line");
    return;
  }
  if (bridgeThisCycle_) {
    Figure("outcome: success through a bridge") += 1;
    // A lone device that answers the bridge frame is programmed in both
    // paths itself: the check of the device at the adapter covers it.
    if (bridged_ != nullptr) CheckDevice(bridged_, "the device behind the bridge");
  }
  CheckDevice(front_, "the device at the adapter");
}

void Run::OnLog() {
  CheckCommits();
  const LogEvent& e = log_.events().back();
  const Nanos t = world_->Now();
  if (verbose_) {
    const char* kind = e.kind == LogEvent::kAppend ? "line" : e.kind == LogEvent::kReplace ? "live" : "clear";
    if (e.kind != LogEvent::kReplace || e.text.rfind("Programming", 0) != 0 ||
        e.text.find("(  0%)") != std::string::npos || e.text.find("(100%)") != std::string::npos)
      Say(t, Format("%s \"%s\"", kind, e.text.c_str()));
  }
  if (phase_ == Phase::kStopped) return;

  if (e.kind == LogEvent::kClear) {
    if (phase_ == Phase::kCycle) {
      longestCycleMs_ = std::max(longestCycleMs_, Ms(t - phaseSince_));
      // The cycle gave 1: no device found, or the final frame saw no echo.
      Figure(lastError_ == "Device not detected." ? "outcome: device not detected (1)"
                                                  : "outcome: final frame without echo, started again (1)") += 1;
    }
    if (phase_ != Phase::kAdapterWait) {
      phase_ = Phase::kAdapterWait;
      phaseSince_ = t;
    }
    return;
  }
  if (e.kind != LogEvent::kAppend) return;
  const std::string& text = e.text;

  if (text == "USB adapter o.k.") {
    if (phase_ != Phase::kAdapterWait) Fail("a cycle began without clearing the log");
    ++cycles_;
    cycleStarts_.push_back(t);
    if (cycles_ > sc_.maxCycles) {
      phase_ = Phase::kStopped;
      sim::TheHost().deadline = t;
      return;
    }
    Figure("cycles") += 1;
    phase_ = Phase::kCycle;
    phaseSince_ = t;
    bridgeThisCycle_ = false;
    disturbedThisCycle_ = false;
    hostHeard_.clear();
    bridged_ = nullptr;
    lastError_.clear();
    for (const sim::Tq410& d : devices_) {
      levelAtStart_[&d] = static_cast<uint16_t>(d.identity.codeS);
      commitsAtStart_[&d] = d.commits.size();
    }
    if (operatorOut_) {
      operatorOut_ = false;
      const Nanos at = t + random_.Between(200, 3000) * kMs;
      const bool swap = random_.Chance(sc_.operatorSwap);
      world_->At(at, [this, at, swap] {
        if (swap) {
          if (front_ != nullptr) front_->Unplug(*world_, at);
          faults_->DropHeld();
          PlugUnit(nextUnit_++, at, true);
        } else if (front_ != nullptr) {
          front_->Plug(*world_, at);
        }
        Say(at, swap ? "operator plugs in another unit" : "operator plugs the device in again");
        NoteLine(at);
      });
    }
    return;
  }
  if (text == "Bridge mode activated") {
    bridgeThisCycle_ = true;
    bridged_ = behind_;
    return;
  }
  if (text == "No device behind the bridge") {
    bridgeThisCycle_ = false;
    bridged_ = nullptr;
    Figure("outcome: bridge frame answered, no device behind") += 1;
    return;
  }
  if (text == "Device not detected." || text == "Error_GetDeviceInfo !!!" || text == "Error_flash_prog_1 !!!" ||
      text == "Device is up to date" || text == "Error: No update data found" ||
      text == "Error: device changed during update") {
    lastError_ = text;
    return;
  }
  if (text == "Update error. Try again please.") {
    if (phase_ != Phase::kCycle) Fail("\"Update error\" outside a cycle");
    const char* kind = kind_ == CycleKind::kCommand && commandResult_ == kResultNotTaken
                           ? "outcome: did not take the new firmware (205)"
                       : kind_ == CycleKind::kCommand && commandResult_ == 2 ? "outcome: final frame not accepted (2)"
                       : lastError_ == "Error: device changed during update" ? "outcome: another unit answered (7)"
                       : lastError_ == "Error_GetDeviceInfo !!!"  ? "outcome: identity not read (7)"
                       : lastError_ == "Error_flash_prog_1 !!!" ? "outcome: frame refused five times (201)"
                       : lastError_ == "Device is up to date"   ? "outcome: up to date (122)"
                       : lastError_ == "Error: No update data found" ? "outcome: no image fits (121)"
                                                                      : "outcome: final frame not accepted (2)";
    Figure(kind) += 1;
    if (front_ != nullptr && front_->commits.size() > commitsAtStart_[front_])
      Figure("outcome: error reported although the device committed") += 1;
    // Programming that ran with the echo not awaited on an echoing line, and
    // failed with nothing else to blame: no device or adapter event struck
    // the cycle. Once the echo of a frame held 0xAC or 0xAD, the reply phase
    // kept it and lost the reply behind it.
    // The measure of a lost reply: the frame given up on was answered with
    // its success code, and that reply reached the host whole (in a cycle no
    // device or adapter event cut into: a pull cuts frames short).
    if (lastError_ == "Error_flash_prog_1 !!!" && !disturbedThisCycle_ && SoundReplyHeardToLastWrite())
      Figure("outcome: 201 although a sound reply to the frame reached the host") += 1;
    if (lastError_ == "Error_flash_prog_1 !!!" && world_->echo && skipEcho != 0) {
      Figure(disturbedThisCycle_ ? "outcome: 201 with the echo not awaited, device disturbed"
                                 : "outcome: 201 with the echo not awaited on an echoing line") += 1;
      Say(t, "(programming ran with the echo not awaited on an echoing line)");
    }
    longestCycleMs_ = std::max(longestCycleMs_, Ms(t - phaseSince_));
    phase_ = Phase::kAfterError;
    phaseSince_ = t;
    OperatorUnplugs(t);
    return;
  }
  if (text == "Update done o.k.") {
    if (phase_ != Phase::kCycle) Fail("\"Update done o.k.\" outside a cycle");
    // The command line's success was checked on its record (OnCommandRecord):
    // the unit may be unplugged or swapped while it is asked after its commit.
    if (kind_ == CycleKind::kWindow) {
      undetectableSuccess_ = false;
      CheckSuccess();
    }
    if (!result_.passed) return;
    Figure(undetectableSuccess_ ? "outcome: success reported over an image damaged past CRC-16 (undetectable)"
                                : "outcome: success (0)") += 1;
    successes_.push_back(t);
    longestCycleMs_ = std::max(longestCycleMs_, Ms(t - phaseSince_));
    phase_ = Phase::kAfterSuccess;
    phaseSince_ = t;
    OperatorUnplugs(t);
    return;
  }
  if (text == "Disconnect device please." && phase_ != Phase::kAfterSuccess)
    Fail("\"Disconnect device please.\" without a success before it");
}

// Reads the host's frames back from its bytes and checks their order: every
// frame sent is one the release holds, unaltered; a programming run sends the
// image's frames in order from the first, each up to five times, and is given
// up only after five; the final frame goes out only after a complete run of
// its own image, only after a fresh identification that a device really
// answered, and never after a frame of the run that the device refused.
void Run::CheckHostFrames() {
  const auto& sent = faults_->hostSent;
  // The release's frames by key.
  std::map<uint8_t, std::vector<KnownFrame>> known;
  const Bytes getInfo(sc_.set.getInfoEntry + 2, sc_.set.getInfoEntry + 2 + sc_.set.getInfoEntry[1]);
  const Bytes bridge(sc_.set.bridgeEntry + 2, sc_.set.bridgeEntry + 2 + sc_.set.bridgeEntry[1]);
  known[getInfo[1]].push_back({FrameKind::kGetInfo, -1, -1, &getInfo});
  known[bridge[1]].push_back({FrameKind::kBridge, -1, -1, &bridge});
  for (int slot = 0; slot < kImageSlots; ++slot) {
    if (sc_.set.imageTable[slot] == nullptr) continue;
    const ImageFacts& f = facts_[slot];
    for (size_t i = 0; i < f.writes.size(); ++i)
      known[f.writes[i][1]].push_back({FrameKind::kWrite, slot, static_cast<int>(i), &f.writes[i]});
    if (!f.commit.empty()) known[f.commit[1]].push_back({FrameKind::kCommit, slot, -1, &f.commit});
    for (const Bytes& frame : f.afterStop) known[frame[1]].push_back({FrameKind::kAfterStop, slot, -1, &frame});
  }

  // Segments end where the adapter was pulled out: a frame may be cut short there.
  std::vector<size_t> ends = faults_->hostCuts;
  ends.push_back(sent.size());
  std::vector<HostFrame> frames;
  size_t i = 0;
  for (size_t end : ends) {
    while (i < end) {
      if (sent[i].byte != tq410::kCommandLead) {
        Fail(Format("the host sent byte %02X outside any frame (host byte %zu)", sent[i].byte, i));
        return;
      }
      size_t length = 0;
      if (i + 1 < end && sent[i + 1].byte == tq410::kProbe[1]) {
        length = sizeof tq410::kProbe;
      } else if (i + 5 <= end) {
        length = sent[i + 3].byte | sent[i + 4].byte << 8;
      }
      if (i + 5 <= end && length < tq410::kMinFrame && length != sizeof tq410::kProbe) {
        Fail(Format("the host sent a frame with length field %zu (host byte %zu)", length, i));
        return;
      }
      if (length == 0 || i + length > end) {
        i = end;  // cut short by the adapter's removal or by the end of the run
        break;
      }
      Bytes bytes(length);
      for (size_t k = 0; k < length; ++k) bytes[k] = sent[i + k].byte;
      HostFrame frame{FrameKind::kProbe, -1, -1, sent[i].t, sent[i + length - 1].t, i, i + length};
      bool found = false;
      if (sent[i + 1].byte == tq410::kProbe[1]) {
        found = std::equal(bytes.begin(), bytes.end(), tq410::kProbe);
      } else {
        for (const KnownFrame& k : known[bytes[1]]) {
          if (*k.bytes == bytes) {
            frame.kind = k.kind, frame.slot = k.slot, frame.index = k.index;
            found = true;
            break;
          }
        }
      }
      if (!found) {
        Fail(Format("the host sent a frame the release does not hold (key %02X, %zu bytes, at %.3f ms)", bytes[1],
                    length, Ms(sent[i].t)));
        return;
      }
      frames.push_back(frame);
      i += length;
    }
    i = end;
  }

  auto cutBetween = [&](size_t a, size_t b) {
    for (size_t c : faults_->hostCuts)
      if (c >= a && c <= b) return true;
    return false;
  };
  struct RunState {
    bool active = false, complete = false;
    int slot = -1, index = -1, sends = 0;
    Nanos start = 0, lastEnd = 0;
    size_t lastIndexEnd = 0;
  } run;
  struct Pending {
    bool active = false;
    int slot = -1;
    Nanos runStart = 0, runEnd = 0;
  } pending;
  int commitSends = 0, commitSlot = -1;
  const HostFrame* previous = nullptr;

  for (const HostFrame& f : frames) {
    Figure(f.kind == FrameKind::kProbe     ? "host frames: probes"
           : f.kind == FrameKind::kGetInfo ? "host frames: get-info"
           : f.kind == FrameKind::kBridge  ? "host frames: bridge"
           : f.kind == FrameKind::kWrite   ? "host frames: image frames"
                                           : "host frames: final frames") += 1;
    if (f.kind == FrameKind::kAfterStop) {
      Fail(Format("the host sent a frame of image %d that lies behind its stop entry", f.slot));
      return;
    }
    if (f.kind != FrameKind::kCommit) commitSends = 0;
    if (f.kind == FrameKind::kWrite) {
      pending.active = false;
      if (run.active) {
        if (f.slot == run.slot && f.index == run.index) {
          if (++run.sends > 5) {
            Fail(Format("frame %d of image %d sent more than five times in a row", f.index, f.slot));
            return;
          }
        } else if (f.slot == run.slot && f.index == run.index + 1) {
          run.index = f.index;
          run.sends = 1;
        } else {
          Fail(Format("image frame out of order: frame %d of image %d after frame %d of image %d", f.index, f.slot,
                      run.index, run.slot));
          return;
        }
      } else {
        if (f.index != 0) {
          Fail(Format("a programming run began with frame %d of image %d, not its first", f.index, f.slot));
          return;
        }
        if (previous == nullptr || previous->kind != FrameKind::kGetInfo) {
          Fail("a programming run began without an identification right before it");
          return;
        }
        run = RunState{true, false, f.slot, 0, 1, f.first, 0, 0};
      }
      run.lastEnd = f.last;
      run.lastIndexEnd = f.end;
      run.complete = run.index + 1 == static_cast<int>(facts_[run.slot].writes.size());
      previous = &f;
      continue;
    }
    if (run.active) {
      // The run ended here: given up after five sends of one frame, or complete.
      if (!run.complete && run.sends != 5 && !cutBetween(run.lastIndexEnd, f.begin)) {
        Fail(Format("a programming run of image %d stopped at frame %d after %d sends, not five", run.slot,
                    run.index, run.sends));
        return;
      }
      if (run.complete) pending = Pending{true, run.slot, run.start, run.lastEnd};
      if (!run.complete) Figure("checks: runs given up, final frame withheld") += 1;
      run.active = false;
    }
    if (f.kind == FrameKind::kCommit) {
      if (commitSends > 0 && f.slot == commitSlot) {
        if (++commitSends > 5) {
          Fail("the final frame sent more than five times in a row");
          return;
        }
        previous = &f;
        continue;
      }
      Figure("checks: final frames verified") += 1;
      if (!pending.active || pending.slot != f.slot) {
        Fail(Format("final frame of image %d sent without a complete run of that image before it", f.slot));
        return;
      }
      if (previous == nullptr || previous->kind != FrameKind::kGetInfo) {
        Fail("final frame sent without an identification right before it");
        return;
      }
      // A device really answered a get-info frame heard after the run's last frame.
      bool identified = false;
      for (const sim::Tq410& d : devices_) {
        if (plans_[&d]->infoPayloadLength < kInfoPayloadSize) continue;
        for (const sim::Tq410FrameRecord& r : d.frames)
          if (r.command == tq410::kGetInfo && r.outcome == sim::Tq410Outcome::kAccepted &&
              r.received > pending.runEnd && r.replyReady != kNever && r.replyReady < f.first)
            identified = true;
      }
      if (!identified) {
        Fail(Format("final frame at %.3f ms before any device answered a fresh identification", Ms(f.first)));
        return;
      }
      // No frame of this run was left refused by the device that took it: a
      // refusal that a later send of the same frame made good (the device
      // took it, or acknowledged it as a repeat) is the retry doing its work.
      const ImageFacts& facts = facts_[f.slot];
      for (const sim::Tq410& d : devices_) {
        for (const sim::Tq410FrameRecord& r : d.frames) {
          if (r.outcome != sim::Tq410Outcome::kRefused || r.received < pending.runStart || r.received > f.first)
            continue;
          const bool madeGood = std::any_of(d.frames.begin(), d.frames.end(), [&](const sim::Tq410FrameRecord& later) {
            return later.received > r.received && later.received < f.first && later.key == r.key &&
                   later.command == r.command &&
                   (later.outcome == sim::Tq410Outcome::kAccepted || later.outcome == sim::Tq410Outcome::kRepeat);
          });
          if (madeGood) continue;
          for (const Bytes& w : facts.writes)
            if (w[1] == r.key && w[2] == r.command) {
              Fail(Format("final frame sent although the device refused frame key %02X of the run at %.3f ms", r.key,
                          Ms(r.received)));
              return;
            }
        }
      }
      pending.active = false;
      commitSends = 1;
      commitSlot = f.slot;
      previous = &f;
      continue;
    }
    if (f.kind == FrameKind::kBridge) pending.active = false;
    previous = &f;
  }
}

// The question follows a success and nothing else; after a Yes the worker goes
// on, after anything else it posts Exit once and ends.
void Run::CheckQuestions(bool returned) {
  const auto& host = sim::TheHost();
  size_t s = 0;
  for (const auto& q : host.questions) {
    if (q.text != "Update another device?" || q.caption != "Update done o.k." || q.owner != mainWindow) {
      Fail("question with the wrong text, caption or owner");
      return;
    }
    // The latest success before it, with no cycle begun in between.
    while (s + 1 < successes_.size() && successes_[s + 1] <= q.t) ++s;
    if (s >= successes_.size() || successes_[s] > q.t) {
      Fail(Format("question at %.3f ms without a success before it", Ms(q.t)));
      return;
    }
    for (Nanos c : cycleStarts_)
      if (c > successes_[s] && c < q.t) {
        Fail(Format("question at %.3f ms belongs to no success of its cycle", Ms(q.t)));
        return;
      }
    ++s;
  }
  Figure("checks: questions") += host.questions.size();
  if (returned) {
    if (host.questions.size() != static_cast<size_t>(sc_.yesAnswers) + 1) {
      Fail(Format("the worker ended after %zu questions, not %d", host.questions.size(), sc_.yesAnswers + 1));
    } else if (host.posted.size() != 1 || host.posted[0].command != kExitCommand ||
               host.posted[0].window != mainWindow || host.posted[0].t < host.questions.back().t) {
      Fail("the worker ended without posting Exit once, after the last question");
    }
    Figure("outcome: operator answered No, Exit posted") += 1;
  } else if (!host.posted.empty()) {
    Fail("Exit posted although every question was answered Yes");
  } else if (host.questions.size() > static_cast<size_t>(sc_.yesAnswers)) {
    Fail("the worker went on after a No");
  }
}

RunResult Run::Go() {
  world_ = &sim::ResetSimulation();
  world_->SetHost(sc_.host);
  if (tracePath_ != nullptr) {
    const std::string error = TraceOpenFile(tracePath_);
    if (!error.empty()) Fail("trace: " + error);
  }
  ResetLogic(&sc_.set);
  for (int slot = 0; slot < kImageSlots; ++slot)
    facts_.push_back(sc_.set.imageTable[slot] != nullptr ? ReadImage(sc_.set.imageTable[slot]) : ImageFacts{});

  double program = 0;
  for (const ImageFacts& f : facts_)
    if (f.valid) program = std::max(program, ProgramBoundMs(f));
  const double exchange40 = ExchangeMs(40, 200);
  cycleBoundMs_ = 25 + 10 * kDetectAttemptBoundMs + kGetInfoBoundMs + 3 * exchange40 +
                  (kDetectAttemptBoundMs + 2 * kGetInfoBoundMs + program) + 225 + 2 * kGetInfoBoundMs + program;
  // The verify step: reset pulse and pause, get-info; through a bridge also
  // the bridge frame, one detection attempt and get-info again.
  if (kind_ == CycleKind::kCommand) cycleBoundMs_ += 225 + 2 * kGetInfoBoundMs + 3 * exchange40 + kDetectAttemptBoundMs;
  cycleBoundMs_ = cycleBoundMs_ * 1.02 + 500;

  world_->echo = sc_.echo;
  faults_ = std::make_unique<sim::LineFaults>(*world_, sc_.seed * 31 + 7);
  faults_->toDevice = sc_.toDevice;
  faults_->toHost = sc_.toHost;
  faults_->storm = sc_.storm;
  world_->fault = faults_.get();
  PlugUnit(0, 0, false);
  ArmEvents();
  world_->At(100 * kMs, [this] { Tick(100 * kMs); });

  for (int n = 0; n < sc_.yesAnswers; ++n) sim::TheHost().answers.push_back(kHostAnswerYes);
  log_.Start();
  mainWindow = reinterpret_cast<void*>(0x4D57);
  sim::TheHost().onRepaint = [this, inner = sim::TheHost().onRepaint] {
    inner();
    OnLog();
  };
  if (kind_ == CycleKind::kCommand) {
    current_ = this;
    workerCycle = CommandCycle;
    RecordSetHostName("campaign");
    RecordSetClocks([] { return sim::TheWorld().Now() / kMs; }, [] { return sim::TheWorld().Now() / kMs; });
    if (sc_.stopAtMs >= 0) {
      ClearStopRequest();
      SetStopHandler(OnStop);
      world_->At(static_cast<Nanos>(sc_.stopAtMs) * kMs, [] { RequestStop(); });
    }
  }
  constexpr Nanos kSafety = 4ull * 3600 * 1000 * kMs;
  sim::TheHost().deadline = kSafety;

  if (verbose_) std::printf("%s", sc_.Describe().c_str());
  bool returned = false;
  try {
    UpdateWorker(nullptr);
    returned = true;
    Say(world_->Now(), "the worker returned");
  } catch (const sim::DeadlineReached&) {
    if (phase_ != Phase::kStopped) Fail("the run did not reach its last cycle in 4 hours of virtual time");
  } catch (const StopLanded&) {
    Say(world_->Now(), "stopped (Ctrl+C)");
    phase_ = Phase::kStopped;
  }
  SetStopHandler(nullptr);
  ClearStopRequest();
  sim::TheHost().onRepaint = nullptr;
  world_->trace = nullptr;
  workerCycle = RunUpdateCycle;
  current_ = nullptr;

  if (result_.passed) CheckHostFrames();
  if (result_.passed) CheckQuestions(returned);

  // Figures.
  const auto& c = faults_->counts;
  Figure("seeds") = 1;
  Figure("virtual ms") = world_->Now() / kMs;
  Figure("fault: bits flipped") += c.flipped;
  Figure("fault: bytes dropped") += c.dropped;
  Figure("fault: bytes duplicated") += c.duplicated;
  Figure("fault: bytes inserted") += c.inserted;
  Figure("fault: garbage bytes at the chip") += c.burstBytes;
  Figure("fault: bytes held by stalls") += c.stalledBytes;
  Figure(sc_.echo ? "line: echoing" : "line: not echoing") = 1;
  Figure(std::string("line noise: ") + sc_.noise) = 1;
  if (sc_.carried) Figure("release: carried") = 1;
  for (const sim::Tq410& d : devices_) {
    Figure("device: scripted refusals and wrong codes") += d.counters.scriptedRefusals;
    Figure("device: frames refused (R7)") += d.counters.blocksRefused + d.counters.commitsRefused;
    Figure("device: damaged frames dropped") += d.counters.framesCorrupt + d.counters.framesStalled;
    Figure("device: whole frames failing CRC-16") += d.counters.framesCrcFailed;
    // Their counterpart: image frames altered on the line whose CRC-16 still
    // came out right (taken or refused by the unit), about 1 in 65,536.
    Figure("device: image frames altered past CRC-16") +=
        AlteredFramesTaken(d, sim::Tq410Outcome::kAccepted).size() +
        AlteredFramesTaken(d, sim::Tq410Outcome::kRefused).size() +
        AlteredFramesTaken(d, sim::Tq410Outcome::kRepeat).size();
    Figure("device: commits") += d.counters.commits;
    Figure("device: bridges entered") += d.counters.bridgesEntered;
    const DevicePlan* plan = plans_[&d];
    Figure(plan->level == Level::kOld     ? "device level: old"
           : plan->level == Level::kEqual ? "device level: equal"
           : plan->level == Level::kNewer ? "device level: newer"
                                          : "device level: unknown type") += 1;
    if (plan->falseAck) Figure("fault: false acknowledgements scripted") += 1;
    if (plan->falseCommit) Figure("fault: false acknowledgements of a final frame scripted") += 1;
  }
  Figure("host bytes sent") += faults_->hostSent.size();
  Figure("longest cycle ms") = static_cast<uint64_t>(longestCycleMs_);
  if (verbose_) {
    std::printf("frames the units took:\n");
    for (const sim::Tq410& d : devices_)
      for (const sim::Tq410FrameRecord& r : d.frames)
        std::printf("%12.3f ms  unit %u:%u took key %02X command %02X: outcome %d, reply R%c\n", Ms(r.received),
                    d.identity.idA, d.identity.idB, r.key, r.command, static_cast<int>(r.outcome),
                    r.replyCode ? r.replyCode : '-');
  }
  if (verbose_) {
    for (const sim::Tq410& d : devices_)
      for (const auto outcome : {sim::Tq410Outcome::kAccepted, sim::Tq410Outcome::kRefused})
        for (const auto& [record, sent] : AlteredFramesTaken(d, outcome))
          std::printf("%12.3f ms  device %u:%u %s frame key %02X, altered on the line with its CRC-16 right: %s\n",
                      Ms(record->received), d.identity.idA, d.identity.idB,
                      outcome == sim::Tq410Outcome::kAccepted ? "staged" : "refused (R7)", record->key,
                      DescribeAlteration(*sent, record->frame).c_str());
    std::printf("figures:\n");
    for (const auto& [name, value] : result_.figures) std::printf("  %s: %llu\n", name.c_str(), static_cast<unsigned long long>(value));
  }

  if (tracePath_ != nullptr) TraceCloseFile();
  // The world holds pointers into this run's devices and faults: drop them now.
  sim::ResetSimulation();
  return result_;
}

Run* Run::current_ = nullptr;

int Run::CommandCycle() {
  std::string recordError;  // no record file is open: nothing to write
  const int result = RunRecordedCycle(&recordError);
  if (current_ != nullptr) current_->OnCommandRecord(result);
  return result;
}

// The record of a command-line cycle says what the devices run now: each
// device's `after` is the level the simulated unit really has, and a success
// never stands on a device that did not commit.
void Run::OnCommandRecord(int result) {
  commandResult_ = result;
  const std::string& line = LastCycleRecord();
  if (line.empty() || phase_ == Phase::kStopped) return;
  const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded() || !record.contains("devices")) {
    Fail("the cycle's record is not JSON: " + line);
    return;
  }
  for (const auto& device : record["devices"]) {
    const auto& verify = device["verify"];
    if (!verify.is_null()) Figure("verify: " + verify.get<std::string>()) += 1;
    if (result == 0 && verify == "not-verified") Figure("outcome: success not verified") += 1;
    const auto& after = device["after"];
    if (after.is_null()) continue;
    // The unit that answered after the commit, as the simulation has it now.
    const unsigned idA = after["id_a"], idB = after["id_b"];
    for (const sim::Tq410& d : devices_) {
      if (d.identity.idA != idA || d.identity.idB != idB) continue;
      char level[8];
      std::snprintf(level, sizeof level, "%04X", d.identity.codeS);
      if (after["s"] != level)
        Fail(Format("the record's \"after\" says level %s for unit %u:%u, which runs %s", after["s"].get<std::string>().c_str(),
                    idA, idB, level));
    }
  }
  CheckRecordAgainstUnits(record);
  if (result != 0 || !result_.passed) return;
  // "Update done o.k." follows: every device the record calls committed is a
  // unit that committed its image in this cycle, whichever unit is on the
  // line by now.
  Figure("checks: success verified against the device") += 1;
  undetectableSuccess_ = false;
  for (const auto& device : record["devices"]) {
    if (device["state"] != "committed") continue;
    const unsigned idA = device["before"]["id_a"], idB = device["before"]["id_b"];
    const sim::Tq410* unit = nullptr;
    for (const sim::Tq410& d : devices_)
      if (d.identity.idA == idA && d.identity.idB == idB && d.commits.size() > commitsAtStart_[&d]) unit = &d;
    const std::string who = Format("the %s %u:%u", device["role"].get<std::string>().c_str(), idA, idB);
    if (unit == nullptr) {
      Fail(Format("the record says %s committed but no such unit made a commit in this cycle", who.c_str()));
      return;
    }
    CheckDevice(unit, who.c_str());
    if (!result_.passed) return;
    if (device["verify"] == "verified") Figure("checks: records verified against the unit") += 1;
  }
}

// Each device's recorded state against the simulated unit, at the end of
// every cycle and at a stop: one recorded "committed" made a commit in this
// cycle and was asked after it (its `after`, checked against the unit's
// level above for a cycle's end); one recorded in a state that says it kept
// its firmware made none. "acknowledged" (it said R6, not seen since) and
// "unconfirmed" (its final frame unanswered) claim neither.
void Run::CheckRecordAgainstUnits(const nlohmann::json& record) {
  static const std::set<std::string> kept = {"failed", "interrupted", "not-programmed", "changed",
                                             "up-to-date", "no-image", "not-taken"};
  for (const auto& device : record["devices"]) {
    const std::string state = device["state"];
    Figure("record: state " + state) += 1;
    const unsigned idA = device["before"]["id_a"], idB = device["before"]["id_b"];
    for (const sim::Tq410& d : devices_) {
      if (d.identity.idA != idA || d.identity.idB != idB) continue;
      const bool committed = d.commits.size() > commitsAtStart_[&d];
      const bool wrong = (state == "committed" && (!committed || device["after"].is_null())) ||
                         (kept.count(state) != 0 && committed);
      if (wrong) {
        Fail(Format("the record says unit %u:%u is %s (verify %s), but it %s in this cycle and runs %04X", idA, idB,
                    state.c_str(), device["verify"].dump().c_str(), committed ? "committed" : "made no commit",
                    d.identity.codeS));
        return;
      }
    }
  }
  Figure("checks: records against the units") += 1;
}

void Run::OnStop() {
  std::string error, words;
  Run* run = current_;
  if (run != nullptr && EndStoppedCycle(&error, &words) && !LastCycleRecord().empty()) {
    const nlohmann::json record = nlohmann::json::parse(LastCycleRecord(), nullptr, false);
    run->Figure("stops: in a cycle") += 1;
    if (record.is_discarded() || !record.contains("devices"))
      run->Fail("the stopped cycle's record is not JSON: " + LastCycleRecord());
    else
      run->CheckRecordAgainstUnits(record);
  } else if (run != nullptr) {
    run->Figure("stops: between cycles") += 1;
  }
  throw StopLanded{};
}

RunResult RunSeed(uint64_t seed, bool verbose, const char* tracePath, CycleKind kind) {
  Scenario scenario;
  Draw(seed, scenario, kind == CycleKind::kCommand);
  Run run(scenario, verbose, tracePath, kind);
  return run.Go();
}

}  // namespace campaign
