// What the adapter layer (link/adapter_layer.cpp) costs a binding with no
// trace open, as in the window program: the same status query made through
// the seam and straight to the binding's raw operation, on the simulator,
// CPU time per call. Not a test: it prints figures.
#include <cstdio>

#include "link/adapter_ops.h"
#include "link/adapter_raw.h"
#include "sim/sim_host.h"
#include "tests/bench/line_floor.h"

namespace {

constexpr int kCalls = 4000000;
constexpr int kRounds = 5;

template <typename Call>
double NanosPerCall(Call call) {
  const double start = bench::CpuSeconds();
  for (int i = 0; i < kCalls; ++i) call();
  return (bench::CpuSeconds() - start) * 1e9 / kCalls;
}

}  // namespace

int main() {
  sim::ResetSimulation();
  AdapterHandleType handle = nullptr;
  if (AdapterOpenByDescription("FT232R USB UART", kOpenByDescription, &handle) != 0) {
    std::fprintf(stderr, "layer bench: the simulated adapter did not open\n");
    return 1;
  }
  uint32_t rx = 0, tx = 0, events = 0;
  // The best of a few rounds each, taken in turns: the least disturbed.
  double layer = 1e9, raw = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double l = NanosPerCall([&] { AdapterGetStatus(handle, &rx, &tx, &events); });
    const double r = NanosPerCall([&] { RawGetStatus(handle, &rx, &tx, &events); });
    if (l < layer) layer = l;
    if (r < raw) raw = r;
  }
  std::printf("adapter layer, no trace: %.1f ns per status query through the seam, %.1f ns raw: %+.1f ns per call\n",
              layer, raw, layer - raw);
  return 0;
}
