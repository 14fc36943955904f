// The Linux path's benchmark: whole update cycles through the libftdi1 binding,
// Debian's libftdi1 and libusb, and an FT232R emulated on the USB device-file
// interface, with a simulated TQ410 behind it, all on the real clock. Each
// line gives the wall time against the floor the line and the device set,
// computed as lormix_bench does:
//   floor = bytes on the line / 3840 B/s + the devices' own processing
//         + the pauses the cycle prescribes (sleeps above 1 ms)
//         + the reply windows of frames the device heard and did not answer
// and the CPU this process took, split into the host side (the logic's
// thread and the binding's receive thread, umockdev's client side included)
// and the emulation (the threads serving the device file, the ticker), and
// the bytes the chip had to drop (overrun: must be 0).
//
// Then one `lormix update --once` of the same kind through lormix-usb-emu, in
// a process of its own (as in the field, beside the emulation): its wall time
// and the command's own CPU (goal: at most 0.5 s for a direct update).
//
//   lormix_usb_bench            a direct update of a TQ410_EN (about 22 s), twice
//   lormix_usb_bench --bridge   and a bridge update (about 45 s more)
// Exit code 0 when every update committed with no byte lost, 1 otherwise.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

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

// The CPU time of this process's threads other than the main one, in
// seconds: with the update done and the adapter closed (the binding's
// receive thread has ended), what is left is the emulation's.
double OtherThreadsCpuSeconds() {
  double total = 0;
  const std::string self = std::to_string(getpid());
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
    unsigned long long ns = 0;
    if (schedstat >> ns) total += ns / 1e9;
  }
  closedir(tasks);
  return total;
}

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
  if (AdapterHandle != nullptr) AdapterClose(AdapterHandle);
  AdapterHandle = nullptr;
  const double cpu = CpuSeconds() - cpu0;
  const double emulationCpu = OtherThreadsCpuSeconds();  // started with this run
  const usbemu::AdapterState state = usbemu::State(0);
  usbemu::Stop();  // the devices are only read once nothing drives them

  const bench::Floor floor = bench::FloorOf(c, state.bytesToDevice + state.bytesToHost,
                                            static_cast<double>(benchPauseMs), device, behind);
  const bool committed = bench::Committed(c, device, behind);
  std::printf("libftdi1+usb %-8s ", c.name);
  bench::PrintRun(result, committed, "wall", wallMs, floor);
  std::printf("  cpu %.3f s (host %.3f, emulation %.3f)  overrun %llu  late %llu\n", cpu, cpu - emulationCpu,
              emulationCpu, static_cast<unsigned long long>(state.overrunBytes),
              static_cast<unsigned long long>(state.starvedCatchUps));
  if (state.overrunBytes != 0)
    std::printf("  first received byte lost at %.1f ms of line time; %zu frames heard\n",
                state.firstOverrun / 1e6, device.frames.size());
  std::fflush(stdout);
  return result == 0 && committed && state.overrunBytes == 0;
}

// A field from lormix-usb-emu's report line ("command-cpu=312ms ..."); -1
// when it is not there.
long long Field(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + name.size() + 1);
}

// One `lormix update --once` through lormix-usb-emu, which reports the
// command's own CPU apart from the emulation's. Skipped when either program
// was not built.
bool RunCommand(const Case& c) {
#if defined(LORMIX_USB_EMU_PATH) && defined(LORMIX_COMMAND_PATH)
  const char* emu = LORMIX_USB_EMU_PATH;
  const char* lormix = LORMIX_COMMAND_PATH;
  if (access(emu, X_OK) != 0 || access(lormix, X_OK) != 0) {
    std::printf("lormix update --once: not run (build lormix and lormix-usb-emu)\n");
    return true;
  }
  char result[] = "/tmp/lormix-usb-bench-XXXXXX";
  const int fd = mkstemp(result);
  if (fd < 0) return false;
  close(fd);
  const std::string scenario = c.name == std::string(bench::kBridge.name) ? "bridge" : "replace";
  const pid_t child = fork();
  if (child == 0) {
    // Out of this process's emulation: lormix-usb-emu sets up its own.
    unsetenv("LD_PRELOAD");
    unsetenv("UMOCKDEV_DIR");
    if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execl(emu, emu, "--scenario", scenario.c_str(), "--result", result, "--", lormix, "update", "--once",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  std::ifstream in(result);
  std::string line, usage;
  uint64_t overrun = 0;
  while (std::getline(in, line)) {
    if (line.rfind("wall=", 0) == 0) usage = line;
    if (const long long n = Field(line, "overrun"); n > 0) overrun += static_cast<uint64_t>(n);
  }
  std::remove(result);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("lormix update --once (%s) on lormix-usb-emu: exit %d  wall %.1f s  command cpu %.3f s  "
              "emulation cpu %.3f s  overrun %llu  nice: command %lld, emulation %lld\n",
              c.name, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Field(usage, "wall") / 1e3,
              Field(usage, "command-cpu") / 1e3, Field(usage, "emulation-cpu") / 1e3,
              static_cast<unsigned long long>(overrun), Field(usage, "command-nice"), Field(usage, "emulation-nice"));
  std::fflush(stdout);
  return ok && overrun == 0;
#else
  (void)c;
  return true;
#endif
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
  ok = RunCommand(bench::kDirect) && ok;
  if (bridge) ok = RunCommand(bench::kBridge) && ok;
  return ok ? 0 : 1;
}
