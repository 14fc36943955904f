// The benchmark's host seam (bench_host.cpp): what it records.
#pragma once
#include <cstdint>

// Total of the sleeps longer than the exchange's 1 ms polls, since the start.
extern uint64_t benchPauseMs;
