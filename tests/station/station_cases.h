// Benches on the simulator for the production station's tests: one named
// set-up of the world per kind of cycle the update record must describe.
#pragma once
#include <string>
#include <vector>

#include "sim/tq410.h"
#include "sim/world.h"

struct StationCase {
  const char* name;
  const char* summary;
};

// Every case, with a line saying what sits on the line.
const std::vector<StationCase>& StationCases();

// Puts the case's devices on `world`'s line (a fresh simulation). Returns
// false for an unknown name. The devices live until the next call.
bool SetUpStationCase(const std::string& name, sim::World& world);

// The devices of the last SetUpStationCase, in the order its summary names
// them (the bridge device before the one behind it).
sim::Tq410& StationDevice(size_t index);

// The virtual clock as the record's clocks: UTC from a fixed instant
// (2026-12-12T12:00:00Z at virtual time 0), and the virtual milliseconds.
uint64_t StationUtcMillis();
uint64_t StationMonotonicMillis();
