#include "sim/adapter_table.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kOpenByDescription = 2;
constexpr uint32_t kFt232rType = 5;
constexpr uint32_t kFt232rId = 0x04036001;
// Each world numbers its handles from its own base, so that no two adapters
// ever give out the same handle.
constexpr uint32_t kHandleIdsPerAdapter = 0x100000;
}  // namespace

std::string AdapterSerial(size_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "LMX%05zu", number);
  return text;
}

AdapterTable::~AdapterTable() {
  for (auto& a : adapters)
    if (a->scenario != nullptr) EndScenario(a->scenario, a->world);
}

bool AdapterTable::Start(size_t count, Clock* clock, const char* scenario, AdapterHost* theHost) {
  host = theHost;
  for (auto& a : adapters)
    if (a->scenario != nullptr) EndScenario(a->scenario, a->world);
  adapters.clear();
  handleOwner.clear();
  snapshot.clear();
  bool known = true;
  for (size_t i = 0; i < count; ++i) {
    auto a = std::make_unique<SimAdapter>();
    a->world.Reset(clock);
    a->world.serialNumber = AdapterSerial(i + 1);
    a->world.nextHandleId = 1 + static_cast<uint32_t>(i) * kHandleIdsPerAdapter;
    if (known) a->scenario = StartScenario(scenario, a->world);
    if (a->scenario == nullptr) known = false;
    adapters.push_back(std::move(a));
  }
  return known;
}

size_t AdapterTable::Owner(void* handle) const {
  const auto found = handleOwner.find(handle);
  return found == handleOwner.end() ? 0 : found->second;
}

uint32_t AdapterTable::CountPresent(uint32_t* count) {
  uint32_t total = 0;
  for (size_t i = 0; i < adapters.size(); ++i) {
    WatchPull(i);
    uint32_t one = 0;
    const uint32_t status = adapters[i]->world.ListDevices(&one);
    if (status != kAdapterOk) return status;
    total += one;
  }
  *count = total;
  return kAdapterOk;
}

uint32_t AdapterTable::OpenByDescription(const char* text, void** handle, size_t* which) {
  bool busy = false;
  for (size_t i = 0; i < adapters.size(); ++i) {
    WatchPull(i);
    SimAdapter& a = *adapters[i];
    World& w = a.world;
    // Claimed only when the world itself would open: a refused open leaves
    // other processes' view alone.
    const bool wouldOpen = w.present && !w.open && !w.refuse.open && text != nullptr && w.description == text;
    if (wouldOpen && !host->Claim(w.serialNumber)) {
      busy = true;
      continue;
    }
    const uint32_t status = w.OpenByDescription(text, kOpenByDescription, handle);
    if (status == kAdapterOk) {
      a.claimed = true;
      a.opened = true;
      handleOwner[*handle] = i;
      *which = i;
      return kAdapterOk;
    }
    if (wouldOpen) host->Release(w.serialNumber);
    if (status == kAdapterNotOpened) busy = true;
  }
  return busy ? kAdapterNotOpened : kAdapterNotFound;
}

uint32_t AdapterTable::OpenBySerial(const char* serial, void** handle, size_t* which) {
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (serial == nullptr || adapters[i]->world.serialNumber != serial) continue;
    WatchPull(i);
    SimAdapter& a = *adapters[i];
    World& w = a.world;
    const bool wouldOpen = w.present && !w.open && !w.refuse.open;
    if (wouldOpen && !host->Claim(w.serialNumber)) return kAdapterNotOpened;
    const uint32_t status = w.OpenByDescription(w.description.c_str(), kOpenByDescription, handle);
    if (status == kAdapterOk) {
      a.claimed = true;
      a.opened = true;
      handleOwner[*handle] = i;
      *which = i;
    } else if (wouldOpen) {
      host->Release(w.serialNumber);
    }
    return status;
  }
  return kAdapterNotFound;
}

uint32_t AdapterTable::CreateList(uint32_t* count) {
  snapshot.clear();
  for (size_t i = 0; i < adapters.size(); ++i) {
    WatchPull(i);
    World& w = adapters[i]->world;
    uint32_t one = 0;
    const uint32_t status = w.ListDevices(&one);
    if (status != kAdapterOk) {
      snapshot.clear();
      return status;
    }
    if (one == 0) continue;
    ListEntry e;
    e.adapter = i;
    if (w.open) {
      e.flags = kListFlagOpened;
      e.handle = HandleFor(w.handleId);
    } else if (host->HeldElsewhere(w.serialNumber)) {
      e.flags = kListFlagOpened;
      e.hidden = true;
    }
    snapshot.push_back(e);
  }
  *count = static_cast<uint32_t>(snapshot.size());
  return kAdapterOk;
}

uint32_t AdapterTable::ListDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                  uint32_t* location, char* serial, char* description, void** handle) const {
  if (index >= snapshot.size()) return kAdapterInvalidParameter;
  const ListEntry& e = snapshot[index];
  const World& w = adapters[e.adapter]->world;
  if (flags != nullptr) *flags = e.flags;
  if (type != nullptr) *type = e.hidden ? 0 : kFt232rType;
  if (id != nullptr) *id = e.hidden ? 0 : kFt232rId;
  if (location != nullptr) *location = e.hidden ? 0 : static_cast<uint32_t>(e.adapter + 1);
  if (serial != nullptr) std::snprintf(serial, 16, "%s", e.hidden ? "" : w.serialNumber.c_str());
  if (description != nullptr) std::snprintf(description, 64, "%s", e.hidden ? "" : w.description.c_str());
  if (handle != nullptr) *handle = e.handle;
  return kAdapterOk;
}

void AdapterTable::WatchPull(size_t i) {
  SimAdapter& a = *adapters[i];
  const Nanos now = a.world.Now();
  if (a.pullChecked && now - a.pullCheckedAt < kPullCheckPeriod) return;
  a.pullChecked = true;
  a.pullCheckedAt = now;
  const bool out = host->PulledOut(a.world.serialNumber);
  if (out && a.world.present) {
    a.world.Advance();
    a.world.Unplug();
  } else if (!out && a.pulled) {
    a.world.Plug();
  }
  a.pulled = out;
}

void AdapterTable::Settle() {
  for (auto& a : adapters) {
    a->world.Advance();
    if (a->scenario != nullptr) TickScenario(*a->scenario, a->world);
    if (a->claimed && !a->world.open) {
      host->Release(a->world.serialNumber);
      a->claimed = false;
    }
  }
}

}  // namespace sim
