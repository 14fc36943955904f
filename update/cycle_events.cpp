#include "update/cycle_events.h"

namespace {

constexpr int kMaxListeners = 4;
CycleEventListener listeners[kMaxListeners] = {};
EventDevice current = EventDevice::kAtAdapter;

void Deliver(const CycleEvent& event) {
  for (CycleEventListener listener : listeners)
    if (listener != nullptr) listener(event);
}

}  // namespace

void AddCycleEventListener(CycleEventListener listener) {
  for (CycleEventListener l : listeners)
    if (l == listener) return;
  for (CycleEventListener& l : listeners)
    if (l == nullptr) {
      l = listener;
      return;
    }
}

void RemoveCycleEventListener(CycleEventListener listener) {
  for (CycleEventListener& l : listeners)
    if (l == listener) l = nullptr;
}

void SetEventDevice(EventDevice device) { current = device; }

void EmitCycleEvent(CycleEvent event) {
  event.device = current;
  Deliver(event);
}

void EmitCycleEventFor(EventDevice device, CycleEvent event) {
  event.device = device;
  Deliver(event);
}

void EmitCycleEventKind(CycleEventKind kind, int value) {
  CycleEvent event{kind};
  event.value = value;
  EmitCycleEvent(event);
}
