// The simulated world on the system's monotonic clock (portable: std::chrono's
// steady clock and sleeps), for runs on the real clock: the simulator behind
// lormix-sim, and traces with a real run's jitter.
#pragma once
#include <chrono>
#include <thread>

#include "sim/world.h"

namespace sim {

struct SteadyClock final : Clock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();  // time 0
  Nanos Now() override {
    return static_cast<Nanos>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  void WaitUntil(Nanos t) override {
    for (Nanos now = Now(); now < t; now = Now()) std::this_thread::sleep_for(std::chrono::nanoseconds(t - now));
  }
};

}  // namespace sim
