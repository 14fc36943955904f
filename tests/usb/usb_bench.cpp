// The Linux path's benchmark: whole update cycles through the libftdi1 binding,
// Debian's libftdi1 and libusb, and an FT232R emulated on the USB device-file
// interface, with a simulated TQ410 behind it, all on the real clock. Each
// line gives the wall time against the floor the line and the device set,
// computed as lormix_bench does:
//   floor = bytes on the line / 3840 B/s + the devices' own processing
//         + the pauses the cycle prescribes (sleeps above 1 ms)
//         + the reply windows of frames the device heard and did not answer
// and the CPU this process took (binding, libusb, the emulation's handler).
//
//   lormix_usb_bench            a direct update of a TQ410_EN (about 22 s)
//   lormix_usb_bench --bridge   and a bridge update (about 45 s more)
// Exit code 0 when every update committed, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "status/status_log.h"
#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "sim/tq410.h"
#include "tests/bench/bench_case.h"
#include "tests/usb/bench_host.h"
#include "tests/usb/usb_ft232r.h"

namespace {

using bench::Case;
using bench::CpuSeconds;

bool Run(const Case& c) {
  sim::Tq410 device, behind;
  bench::SetUpDevices(c, device, behind);
  usbemu::AdapterSpec spec;
  spec.serial = "LMXB0001";
  spec.peer = &device;
  std::string error;
  if (!usbemu::Start({spec}, &error)) {
    std::fprintf(stderr, "lormix_usb_bench: %s\n", error.c_str());
    return false;
  }
  ClearStatusLog();
  AdapterHandle = nullptr;
  benchPauseMs = 0;

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int result = RunUpdateCycle();
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  if (AdapterHandle != nullptr) AdapterClose(AdapterHandle);
  AdapterHandle = nullptr;
  const usbemu::AdapterState state = usbemu::State(0);
  usbemu::Stop();  // the devices are only read once nothing drives them

  const bench::Floor floor = bench::FloorOf(c, state.bytesToDevice + state.bytesToHost,
                                            static_cast<double>(benchPauseMs), device, behind);
  const bool committed = bench::Committed(c, device, behind);
  std::printf("libftdi1+usb %-8s ", c.name);
  bench::PrintRun(result, committed, "wall", wallMs, floor);
  std::printf("  cpu %.3f s  overrun %llu  late %llu\n", cpu, static_cast<unsigned long long>(state.overrunBytes),
              static_cast<unsigned long long>(state.starvedCatchUps));
  if (state.overrunBytes != 0)
    std::printf("  first received byte lost at %.1f ms of line time; %zu frames heard\n",
                state.firstOverrun / 1e6, device.frames.size());
  std::fflush(stdout);
  return result == 0 && committed && state.overrunBytes == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool bridge = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bridge") == 0) {
      bridge = true;
    } else {
      std::fprintf(stderr, "usage: lormix_usb_bench [--bridge]\n");
      return 2;
    }
  }
  if (!usbemu::UnderPreload()) {
    usbemu::RunUnderPreload(argv);
    std::perror("lormix_usb_bench: cannot run under umockdev's preload library");
    return 1;
  }
  bool ok = Run(bench::kDirect);
  if (bridge) ok = Run(bench::kBridge) && ok;
  return ok ? 0 : 1;
}
