// Runs whole update cycles on the simulator and compares each one's virtual
// duration with the floor the line and the device set:
//   floor = bytes on the line / 3840 B/s (both directions share the one wire)
//         + the devices' own processing (frame received to reply ready, boots)
//         + the pauses the cycle prescribes (reset pulse, 200 ms settle,
//           detection passes, retry pauses: every sleep above 1 ms)
//         + the reply windows the cycle must sit out: each frame the device
//           heard and did not answer (the bridge frame, to a device without a
//           bridge) costs its 200 ms window
// A ratio near 1 means the updater wastes no time of its own between frames.
//
// Each run is made on two hosts: the ideal one (exact millisecond tick, free
// driver calls) and a stock Windows PC (15.625 ms tick, sleeps up to 1 ms late,
// 50 us per driver call). Then a sweep finds, for both tick kinds, the largest
// cost per driver call at which the whole update still needs no retried frame:
// the headroom an operator's slow PC or busy USB stack has.
#include <cstdio>
#include <cstring>
#include <vector>
#include <ctime>
#include <string>

#include "status/status_log.h"
#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "host/host_services.h"
#include "sim/sim_host.h"
#include "sim/tq410.h"
#include "station/recorded_cycle.h"
#include "station/status_follow.h"
#include "station/verify_commit.h"
#include "tests/bench/bench_case.h"

namespace {

using bench::Case;
using bench::CpuSeconds;

struct Outcome {
  bool ok = false;        // result 0 and every device committed once
  uint64_t retries = 0;   // frames written again right after themselves
  double durationMs = 0, cpu = 0;
  int result = -1;
  bench::Floor floor;
};

Outcome Run(const Case& c, const sim::HostProfile& host) {
  sim::World& world = sim::ResetSimulation();
  world.SetHost(host);
  statusLog = StatusLog();
  AdapterHandle = nullptr;
  adapterFault = 0;
  sim::Tq410 device, behind;
  bench::SetUpDevices(c, device, behind);
  device.Attach(world);
  // Boots counted from here on are part of the update.
  device.counters.boots = behind.counters.boots = 0;
  device.counters.bootTime = behind.counters.bootTime = 0;

  // A retried frame: an image frame (key 0x40 and up; each carries its own
  // address, so none repeats by design) written again right after itself.
  Outcome o;
  std::vector<uint8_t> last;
  world.onWrite = [&](const uint8_t* bytes, uint32_t count) {
    if (count < 2 || bytes[1] < 0x40) return;
    if (last.size() == count && std::memcmp(last.data(), bytes, count) == 0) ++o.retries;
    last.assign(bytes, bytes + count);
  };

  const double cpu0 = CpuSeconds();
  o.result = RunUpdateCycle();
  o.cpu = CpuSeconds() - cpu0;

  o.durationMs = static_cast<double>(world.Now()) / sim::kMs;
  o.floor = bench::FloorOf(c, world.stats.bytesToDevice + world.stats.bytesToHost,
                           static_cast<double>(sim::TheHost().pauseMs), device, behind);
  o.ok = o.result == 0 && bench::Committed(c, device, behind);
  world.onWrite = nullptr;
  return o;
}

void Print(const Case& c, const char* hostName, const Outcome& o) {
  std::printf("%-8s %-8s ", c.name, hostName);
  bench::PrintRun(o.result, o.ok, "virtual", o.durationMs, o.floor);
  std::printf("  retries %llu  cpu %.3f s\n", static_cast<unsigned long long>(o.retries), o.cpu);
}

sim::HostProfile WithCost(sim::HostProfile host, sim::Nanos perCall) {
  host.cost = sim::HostProfile::Uniform(perCall);
  return host;
}

bool Clean(const Case& c, const sim::HostProfile& host, sim::Nanos perCall) {
  const Outcome o = Run(c, WithCost(host, perCall));
  return o.ok && o.retries == 0;
}

constexpr sim::Nanos kWholeGrid = sim::kNever;

// The largest cost per call (to 10 us) below which every cost tried gives a
// clean update: a grid first, then halving between the last clean and the
// first unclean grid point.
sim::Nanos Headroom(const Case& c, const sim::HostProfile& host) {
  const sim::Nanos grid[] = {0,       50000,   100000,  200000,  500000,  1000000,
                             1500000, 2000000, 3000000, 5000000, 10000000, 20000000,
                             30000000, 50000000, 100000000};
  sim::Nanos good = 0, bad = 0;
  for (sim::Nanos cost : grid) {
    if (!Clean(c, host, cost)) {
      bad = cost;
      break;
    }
    good = cost;
  }
  if (bad == 0) return kWholeGrid;
  while (bad - good > 10000) {
    const sim::Nanos mid = (good + bad) / 2;
    (Clean(c, host, mid) ? good : bad) = mid;
  }
  return good;
}

// The command line's recorded cycle, with or without its verify step after
// the final frame: virtual milliseconds, and whether every device committed.
double RecordedMs(const Case& c, const sim::HostProfile& host, bool verify, bool* ok) {
  static char window;
  sim::World& world = sim::ResetSimulation();
  world.SetHost(host);
  statusLog = StatusLog();
  AdapterHandle = nullptr;
  adapterFault = 0;
  mainWindow = &window;
  StatusFollowReset();
  sim::Tq410 device, behind;
  bench::SetUpDevices(c, device, behind);
  device.Attach(world);
  SetCommitVerification(verify);
  std::string recordError;
  const int result = RunRecordedCycle(&recordError);
  SetCommitVerification(true);
  sim::TheHost().onRepaint = nullptr;
  mainWindow = nullptr;
  *ok = result == 0 && bench::Committed(c, device, behind);
  return static_cast<double>(world.Now()) / sim::kMs;
}

}  // namespace

int main() {
  const auto& cases = bench::kCases;
  struct Host {
    const char* name;
    sim::HostProfile profile;
  };
  const Host hosts[] = {{"ideal", sim::IdealHost()}, {"windows", sim::WindowsHost(1)}};
  bool ok = true;
  for (const Host& h : hosts)
    for (const Case& c : cases) {
      const Outcome o = Run(c, h.profile);
      Print(c, h.name, o);
      ok = ok && o.ok;
    }

  // Goal: the step within 3 % of the update it verifies.
  std::printf("\nverify step after the final frame (the command line's cycle, with and without it)\n");
  for (const Host& h : hosts)
    for (const Case* c : {&bench::kDirect, &bench::kBridge}) {
      bool plainOk = false, verifiedOk = false;
      const double plain = RecordedMs(*c, h.profile, false, &plainOk);
      const double verified = RecordedMs(*c, h.profile, true, &verifiedOk);
      std::printf("%-8s %-8s update %9.1f ms  verify step %6.1f ms  %5.2f %%%s\n", c->name, h.name, plain,
                  verified - plain, (verified - plain) / plain * 100, plainOk && verifiedOk ? "" : "  FAILED");
      ok = ok && plainOk && verifiedOk;
    }

  std::printf("\nheadroom: largest cost per driver call with no retried frame\n");
  const Host ticks[] = {{"1 ms tick", sim::IdealHost()}, {"15.625 ms tick", sim::WindowsHost(1)}};
  for (const Host& h : ticks)
    for (const Case& c : cases)
    {
      const sim::Nanos headroom = Headroom(c, h.profile);
      if (headroom == kWholeGrid)
        std::printf("%-8s %-15s clean up to the sweep's end, 100 ms per call\n", c.name, h.name);
      else
        std::printf("%-8s %-15s %7.2f ms per call\n", c.name, h.name,
                    static_cast<double>(headroom) / sim::kMs);
    }
  return ok ? 0 : 1;
}
