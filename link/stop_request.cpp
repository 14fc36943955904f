/*
 * Keeps a process-wide stop flag that StopIfRequested polls and acts on in the caller's thread.
 */
#include "link/stop_request.h"

#include <atomic>

namespace {
std::atomic<bool> stopRequested{false};
std::atomic<void (*)()> stopHandler{nullptr};
}  // namespace

void RequestStop() { stopRequested.store(true); }

bool StopRequested() { return stopRequested.load(); }

void ClearStopRequest() { stopRequested.store(false); }

void SetStopHandler(void (*handler)()) { stopHandler.store(handler); }

bool StopIfRequested(void (*release)()) {
  if (!stopRequested.load()) return false;
  // Before the handler, which may not return: nothing after it would run.
  if (release != nullptr) release();
  if (void (*handler)() = stopHandler.load()) handler();
  return true;
}
