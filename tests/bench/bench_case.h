// What the two update benchmarks share (lormix_bench on the simulator,
// lormix_usb_bench through libftdi1 and the emulated USB adapter): the cases,
// the devices they set up, the floor of each run and the layout of its line.
#pragma once
#include <cstdint>
#include <cstdio>

#include "sim/tq410.h"
#include "tests/bench/line_floor.h"

namespace bench {

struct Case {
  const char* name;
  uint16_t codeH;
  uint16_t behindH;  // 0: no device behind a bridge
};

// Every image of the carried release directly, then TQ410_EN through a bridge
// to TQ410_FR.
inline constexpr Case kCases[] = {{"TQ410_EN", 0x0A21, 0}, {"TQ410_CZ", 0x0A22, 0}, {"TQ410_FR", 0x0A23, 0},
                                  {"bridge", 0x0A21, 0x0A23}};
inline constexpr const Case& kDirect = kCases[0];
inline constexpr const Case& kBridge = kCases[3];

// The case's devices, on release 01.00 and keeping no frame bytes; `behind`
// sits behind `device` when the case has a bridge.
inline void SetUpDevices(const Case& c, sim::Tq410& device, sim::Tq410& behind) {
  device.identity = {c.codeH, 0x0235, 0x0100, 1, 2};
  device.keepFrames = false;
  if (c.behindH != 0) {
    behind.identity = {c.behindH, 0x0235, 0x0100, 3, 4};
    behind.keepFrames = false;
    device.SetBehind(&behind);
  }
}

// Returns true when each of the case's devices committed exactly once.
inline bool Committed(const Case& c, const sim::Tq410& device, const sim::Tq410& behind) {
  return device.commits.size() == 1 && (c.behindH == 0 || behind.commits.size() == 1);
}

// The floor of one run and its parts, in milliseconds.
struct Floor {
  double lineMs = 0, deviceMs = 0, pauseMs = 0, windowMs = 0;
  double Total() const { return lineMs + deviceMs + pauseMs + windowMs; }
};

// Returns the floor of a run of case `c` that put `lineBytes` on the line in
// both directions and paused `pauseMs` in sleeps above 1 ms.
inline Floor FloorOf(const Case& c, uint64_t lineBytes, double pauseMs, const sim::Tq410& device,
                     const sim::Tq410& behind) {
  Floor f;
  f.lineMs = lineBytes * 1000.0 / 3840;
  f.deviceMs = DeviceMs(device) + (c.behindH ? DeviceMs(behind) : 0);
  f.pauseMs = pauseMs;
  f.windowMs = UnansweredMs(device) + (c.behindH ? UnansweredMs(behind) : 0);
  return f;
}

// Prints the middle of a run's line, the same in both benchmarks: the result,
// the run's duration by `clock` ("virtual", "wall") against its floor, and
// the ratio. The caller prints what comes before and after.
inline void PrintRun(int result, bool committed, const char* clock, double durationMs, const Floor& f) {
  std::printf("result %d %s  %s %8.1f ms  floor %8.1f ms (line %7.1f  device %6.1f  pauses %6.1f  windows %5.1f)  "
              "ratio %.4f",
              result, committed ? "committed" : "NOT COMMITTED", clock, durationMs, f.Total(), f.lineMs,
              f.deviceMs, f.pauseMs, f.windowMs, durationMs / f.Total());
}

}  // namespace bench
