// What the update logic did, told as facts: one event per fact, emitted beside
// the status lines (which stay the window's own text). The record, the
// command line's echo and the --all display read these, never the sentences.
//
// Events are delivered on the thread that runs the logic, synchronously, to
// each listener added. No listener: nothing happens (the window program).
#pragma once
#include <cstdint>

#include "records/cycle_result.h"
#include "update/device_identity.h"

// Which device an event is about, as the cycle reaches it.
enum class EventDevice : uint8_t {
  kAtAdapter,     // the device on the cable: direct, or the bridge device
  kBehindBridge,  // reached through the bridge frame
};

// How a device answered its final frame.
enum class FinalAnswer : uint8_t {
  kCommitted,  // R6
  kNoEcho,     // its own echo did not come back
  kNoReply,    // no valid reply in time
  kRefused,    // a valid reply with another code
};

// What asking a device after its final frame showed (the verify step).
enum class Verdict : uint8_t {
  kVerified,     // the same unit, at the image's level
  kNotVerified,  // no identity could be read
  kNotTaken,     // the same unit, at another level
  kOtherUnit,    // another unit answered in its place
};

enum class CycleEventKind : uint8_t {
  kAdapterWaiting,    // no adapter could be opened (the loud attempt)
  kAdapterOpened,     // an adapter is open and set up: a cycle starts
  kSearching,         // presence probes begin
  kDetected,          // a device answered the presence probes
  kNotDetected,       // none did
  kIdentityRead,      // `identity` read from `device` (every read, H:0000 too)
  kIdentityUnread,    // get-info failed on `device`
  kBridgeOn,          // the device at the adapter accepted the bridge frame
  kNoDeviceBehind,    // the bridge device answered for itself: the direct path
  kImageChosen,       // `image`, `version` and `level` for `device`
  kUpToDate,          // the image that fits has the device's level
  kNoImage,           // no image fits
  kProgress,          // `value` percent of the image written
  kFrameRefused,      // an image frame not accepted in five attempts
  kDeviceChanged,     // another unit answered before the final frame: not sent
  kFinalSent,         // the final frame went out (its first write is done)
  kFinalAnswered,     // `answer` to the last attempt; `value`: attempts before it
                      // with no valid reply (a refusal after one proves nothing:
                      // the unit may have committed then and lost its R6)
  kVerifyStart,       // the verify step begins
  kVerdict,           // `verdict` for `device`
  kCycleEnd,          // the worker loop's cycle ended with `value` (a CycleResult)
};

struct CycleEvent {
  CycleEventKind kind;
  EventDevice device = EventDevice::kAtAdapter;
  int value = 0;
  DeviceIdentity identity{};
  const char* image = nullptr;    // kImageChosen: the image's name
  const char* version = nullptr;  // and its version, "01.20"
  uint32_t level = 0;             // the level the chosen image brings
  FinalAnswer answer = FinalAnswer::kCommitted;
  Verdict verdict = Verdict::kNotVerified;
};

using CycleEventListener = void (*)(const CycleEvent& event);

// Adds or removes a listener (at most four at once; adding one twice is one).
void AddCycleEventListener(CycleEventListener listener);
void RemoveCycleEventListener(CycleEventListener listener);

// The device the logic now works on; events emitted without naming one carry it.
void SetEventDevice(EventDevice device);

// Emits `event` (its device set to the current one) to every listener.
void EmitCycleEvent(CycleEvent event);

// Emits `event` about `device`, whichever the current one is.
void EmitCycleEventFor(EventDevice device, CycleEvent event);

// Emits a bare event of `kind` (about the current device) with `value`.
void EmitCycleEventKind(CycleEventKind kind, int value = 0);
