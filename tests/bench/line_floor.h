// The floor an update cannot go below, shared by the benchmarks: what the
// line, the devices and the cycle's own prescribed waits take.
#pragma once
#include <ctime>

#include "sim/tq410.h"

namespace bench {

inline double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Each frame the device heard and did not answer costs its 200 ms window.
inline double UnansweredMs(const sim::Tq410& device) {
  double ms = 0;
  for (const auto& f : device.frames)
    if (f.replyReady == sim::kNever) ms += 200;
  return ms;
}

// The device's own time: its boots, and each frame from received to reply ready.
inline double DeviceMs(const sim::Tq410& device) {
  double ms = static_cast<double>(device.counters.bootTime) / sim::kMs;
  for (const auto& f : device.frames)
    if (f.replyReady != sim::kNever) ms += static_cast<double>(f.replyReady - f.received) / sim::kMs;
  return ms;
}

}  // namespace bench
