#include "tests/station/station_cases.h"

#include <memory>

#include "sim/tq410.h"
#include "update/update_data.h"

namespace {

std::vector<std::unique_ptr<sim::Tq410>> devices;

sim::Tq410& Add(uint16_t codeH, uint16_t codeS, uint16_t idA, uint16_t idB) {
  devices.push_back(std::make_unique<sim::Tq410>());
  sim::Tq410& d = *devices.back();
  d.identity = {codeH, 0x0235, codeS, idA, idB};
  return d;
}

// The key byte of the first frame of the carried TQ410_EN image: refusing it
// makes the device turn down its first image frame.
uint8_t FirstImageKey() {
  const uint8_t* entry = FirstEntry(carriedDataSet.imageTable[0]);
  return EntryFrame(entry)[1];
}

constexpr uint16_t kEn = 0x0A21, kCz = 0x0A22, kUnknown = 0x0B99;
constexpr uint16_t kOld = 0x0100, kRelease = 0x013F;

}  // namespace

const std::vector<StationCase>& StationCases() {
  static const std::vector<StationCase> cases = {
      {"direct", "an old TQ410_EN on the line"},
      {"bridge", "an old TQ410_EN with an old TQ410_CZ behind its bridge"},
      {"bridge-behind-current", "an old TQ410_EN with a TQ410_CZ at the release's level behind its bridge"},
      {"up-to-date", "a TQ410_EN already at the release's level"},
      {"no-image", "a device whose hardware code no carried image fits"},
      {"retries", "an old TQ410_EN that turns its first image frame down twice"},
      {"error", "an old TQ410_EN that turns its first image frame down five times"},
      {"answer-lost", "an old TQ410_EN that commits, but whose answers to the final frame are all lost"},
      {"false-ack", "an old TQ410_EN that answers the final frame with R6 but commits nothing"},
      {"unplugged", "an old TQ410_EN that commits and is unplugged at once"},
      {"no-relay", "an old TQ410_EN that answers the bridge frame (R7) but has nothing behind it"},
      {"bridge-current-behind-false-ack",
       "a TQ410_EN at the release's level with an old TQ410_CZ behind its bridge that answers the final frame with "
       "R6 but commits nothing"},
      {"hardware-code-zero", "a device whose hardware code is 0 (it shows no identity line)"},
  };
  return cases;
}

bool SetUpStationCase(const std::string& name, sim::World& world) {
  devices.clear();
  if (name == "direct") {
    Add(kEn, kOld, 12, 345).Attach(world);
  } else if (name == "bridge") {
    sim::Tq410& front = Add(kEn, kOld, 12, 345);
    sim::Tq410& behind = Add(kCz, kOld, 678, 9);
    front.SetBehind(&behind);
    front.Attach(world);
  } else if (name == "bridge-behind-current") {
    sim::Tq410& front = Add(kEn, kOld, 12, 345);
    sim::Tq410& behind = Add(kCz, kRelease, 678, 9);
    front.SetBehind(&behind);
    front.Attach(world);
  } else if (name == "up-to-date") {
    Add(kEn, kRelease, 40, 2).Attach(world);
  } else if (name == "no-image") {
    Add(kUnknown, kOld, 7, 7).Attach(world);
  } else if (name == "retries") {
    sim::Tq410& d = Add(kEn, kOld, 12, 345);
    d.RefuseKey(FirstImageKey(), 2);
    d.Attach(world);
  } else if (name == "error") {
    sim::Tq410& d = Add(kEn, kOld, 12, 345);
    d.RefuseKey(FirstImageKey(), 5);
    d.Attach(world);
  } else if (name == "answer-lost") {
    sim::Tq410& d = Add(kEn, kOld, 12, 345);
    d.commitRepliesLost = 5;
    d.Attach(world);
  } else if (name == "false-ack") {
    sim::Tq410& d = Add(kEn, kOld, 12, 345);
    d.falseCommitAcks = 1;
    d.Attach(world);
  } else if (name == "unplugged") {
    sim::Tq410& d = Add(kEn, kOld, 12, 345);
    // Its R6 (30 ms, then 7 bytes) has reached the host by then.
    d.onCommit = [&d](sim::World& w, sim::Nanos t) { d.UnplugAt(w, t + 40 * sim::kMs); };
    d.Attach(world);
  } else if (name == "bridge-current-behind-false-ack") {
    sim::Tq410& front = Add(kEn, kRelease, 12, 345);
    sim::Tq410& behind = Add(kCz, kOld, 678, 9);
    behind.falseCommitAcks = 1;
    front.SetBehind(&behind);
    front.Attach(world);
  } else if (name == "hardware-code-zero") {
    Add(0x0000, kOld, 5, 6).Attach(world);
  } else if (name == "no-relay") {
    sim::Tq410& d = Add(kEn, kOld, 12, 345);
    d.RefuseKey(tq410::kBridgeKey, 3, '7');
    d.Attach(world);
  } else {
    return false;
  }
  for (auto& d : devices) d->keepFrames = false;
  return true;
}

sim::Tq410& StationDevice(size_t index) { return *devices.at(index); }

uint64_t StationUtcMillis() { return 1797076800000ull + StationMonotonicMillis(); }

uint64_t StationMonotonicMillis() { return sim::TheWorld().Now() / sim::kMs; }
