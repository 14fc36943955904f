// The host seam on the real clock for the Linux-path benchmark: a monotonic
// millisecond counter and sleeps, with the pauses the logic asks for counted
// (they are part of the floor); no window, and every question answered No.
#include <chrono>
#include <thread>

#include "host/host_services.h"
#include "tests/usb/bench_host.h"

namespace {
const auto start = std::chrono::steady_clock::now();
}  // namespace

uint64_t benchPauseMs = 0;

uint32_t HostTickCount() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

void HostSleep(uint32_t milliseconds) {
  if (milliseconds > 1) benchPauseMs += milliseconds;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void HostRequestRepaint(void* window) { (void)window; }

int HostAskQuestion(void* owner, const char* text, const char* caption) {
  (void)owner, (void)text, (void)caption;
  return 7;  // No
}

void HostPostCommand(void* window, uint32_t command) { (void)window, (void)command; }
