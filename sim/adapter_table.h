// The simulated adapters of one process behind the drop-in FTD2XX.dll: one
// world per adapter, each with its own serial number, line and scenario, and
// what the library's listing and open calls make of them. Portable: which
// adapters other processes hold and which the operator has pulled out come
// from an AdapterHost (named objects and files on Windows), so tests can run
// the table on the virtual clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/scenarios.h"
#include "sim/world.h"

namespace sim {

constexpr size_t kMaxAdapters = 32;
constexpr uint32_t kListFlagOpened = 1;  // a listing entry's flags: open here or elsewhere
constexpr Nanos kPullCheckPeriod = 50 * kMs;

// Serial number of adapter `number`, counted from 1: "LMX00001" ...
std::string AdapterSerial(size_t number);

// What the table asks of the system beyond its own process.
struct AdapterHost {
  virtual ~AdapterHost() = default;
  // Claims the adapter for this process while it is open. Returns false when
  // another process holds it.
  virtual bool Claim(const std::string& serial) = 0;
  virtual void Release(const std::string& serial) = 0;
  // Returns whether another process holds the adapter; never asked about one
  // this process holds.
  virtual bool HeldElsewhere(const std::string& serial) = 0;
  // Returns whether the operator has pulled the adapter out.
  virtual bool PulledOut(const std::string& serial) = 0;
};

struct SimAdapter {
  World world;
  Scenario* scenario = nullptr;  // null: unknown scenario name
  bool claimed = false;          // this process's claim, held while world.open
  bool pulled = false;           // pulled out by the operator (AdapterHost::PulledOut)
  bool pullChecked = false;
  Nanos pullCheckedAt = 0;
  bool opened = false;  // this process has opened it at least once
};

// One entry of the device list snapshot.
struct ListEntry {
  size_t adapter = 0;
  uint32_t flags = 0;        // kListFlagOpened
  bool hidden = false;       // open elsewhere: flags only, no strings
  void* handle = nullptr;    // this process's handle when open here
};

struct AdapterTable {
  std::vector<std::unique_ptr<SimAdapter>> adapters;  // in serial order
  AdapterHost* host = nullptr;
  std::map<void*, size_t> handleOwner;  // every handle given out, to its adapter
  std::vector<ListEntry> snapshot;

  AdapterTable() = default;
  AdapterTable(const AdapterTable&) = delete;
  AdapterTable& operator=(const AdapterTable&) = delete;
  // Ends the scenarios (the library never frees its table: a caller may
  // still be inside it at exit).
  ~AdapterTable();

  // Sets up `count` adapters (1 to kMaxAdapters) on `clock`, each with the
  // named scenario (null or empty: the default). Returns false for an
  // unknown scenario name: the adapters exist then, without scenarios.
  bool Start(size_t count, Clock* clock, const char* scenario, AdapterHost* theHost);

  // Returns the index of the adapter that answers calls on `handle`: the one
  // that gave it out, else the first (whose world refuses it as any would).
  size_t Owner(void* handle) const;

  // The number of adapters present, as FT_ListDevices gives it; the first
  // refusal's status instead, if any.
  uint32_t CountPresent(uint32_t* count);
  // Opens the first adapter in serial order whose description is `text` and
  // that no process holds. Returns 0 with *handle and *which set; 3 when every
  // such adapter is open somewhere (or refuses), 2 when none is present.
  uint32_t OpenByDescription(const char* text, void** handle, size_t* which);
  // Opens the adapter with that serial number. Returns 0 with *handle and
  // *which set; 2 when it is not present, 3 when open somewhere.
  uint32_t OpenBySerial(const char* serial, void** handle, size_t* which);
  // Takes the snapshot of the adapters present. Returns 0 with *count set,
  // else the first refusal's status.
  uint32_t CreateList(uint32_t* count);
  // Entry `index` of the snapshot. For an adapter open elsewhere only the
  // flags are filled, the strings left empty (serial: 16 bytes, description:
  // 64). Returns 0, or 6 (invalid parameter) for an index past the snapshot.
  uint32_t ListDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id, uint32_t* location,
                      char* serial, char* description, void** handle) const;

  // Asks whether adapter i has been pulled out or put back, at most once per
  // kPullCheckPeriod of its clock, and plugs it accordingly (back in with its
  // devices as they were).
  void WatchPull(size_t i);
  // After a call: every world brought up to now, its scenario ticked, the
  // claim of an adapter no longer open given back.
  void Settle();
};

}  // namespace sim
