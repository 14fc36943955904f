// The seeded fault campaign: one run of the real UpdateWorker against one
// drawn scenario, in virtual time, with the invariants checked as it goes and
// once more over the whole record at the end.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace campaign {

// Figures of one run or of many, by name; summed over runs.
using Figures = std::map<std::string, uint64_t>;

struct RunResult {
  bool passed = true;
  std::string failure;  // the first invariant broken, with details
  Figures figures;
};

// Which cycle the worker runs: the window program's, or the command line's
// (the recorded cycle with its verify step after the final frame).
enum class CycleKind { kWindow, kCommand };

// Runs the scenario of `seed`. With `verbose`, prints the scenario and its
// timeline to stdout; with `tracePath`, writes the run's line trace there (the
// bytes as the host wrote and read them, on the virtual clock).
RunResult RunSeed(uint64_t seed, bool verbose, const char* tracePath = nullptr, CycleKind kind = CycleKind::kWindow);

}  // namespace campaign
