#include "control/update_cycle.h"

#include "status/status_log.h"
#include "control/detection.h"
#include "control/identification.h"
#include "link/adapter_connection.h"
#include "host/host_services.h"
#include "update/cycle_events.h"
#include "update/programming.h"

constexpr uint32_t kAdapterRetryMs = 100;
constexpr uint32_t kAdapterMessageEveryMs = 5000;
constexpr uint32_t kErrorPauseMs = 2000;

// Returns once an adapter is open and configured, with a freshly cleared log
// that starts with the adapter's own lines.
static void OpenAdapterPhase() {
  for (;;) {
    ClearStatusLog();
    if (OpenAdapter(0) == 0) {
      EmitCycleEventKind(CycleEventKind::kAdapterOpened);
      return;
    }
    EmitCycleEventKind(CycleEventKind::kAdapterWaiting);
    const uint32_t t = HostTickCount();
    while (HostTickCount() - t < kAdapterMessageEveryMs) {
      // A quiet success still goes round once more, so the log is cleared and
      // the adapter's lines are shown by a loud open.
      if (OpenAdapter(1) == 0) break;
      HostSleep(kAdapterRetryMs);
    }
  }
}

// Program the device identified last, identify again, and send the held final
// frame. The final frame makes the device run what it was given, so it goes
// only to the device the image was chosen for: a device swapped mid-image, or
// a bridge that stopped relaying, must not commit another device's image.
static int ProgramAndFinish() {
  int r;
  const DeviceIdentity chosenFor = DeviceInfo;
  deferredLength = 0;
  if ((r = ProgramDevice()) != 0) return r;
  if ((r = ReadDeviceInfo()) != 0) return r;
  ShowDeviceIdentity();
  if (!SameUnit(DeviceInfo, chosenFor)) {
    AppendStatusLine("Error: device changed during update");
    EmitCycleEventKind(CycleEventKind::kDeviceChanged);
    return kResultIdentity;
  }
  return SendDeferredFrame();
}

int RunUpdateCycle() {
  int r;
  SetEventDevice(EventDevice::kAtAdapter);
  OpenAdapterPhase();

  SetAdapterLatency();
  SetAdapterEventChar();
  PulseResetLine();
  if ((r = DetectDevice(10)) != 0) return r;
  if ((r = ReadDeviceInfo()) != 0) return r;
  ShowDeviceIdentity();
  const DeviceIdentity atAdapter = DeviceInfo;
  bool bridgeActive = EnterBridgeMode() == 0;

  if (bridgeActive) {
    AppendStatusLine("Bridge mode activated");
    EmitCycleEventKind(CycleEventKind::kBridgeOn);
    SetEventDevice(EventDevice::kBehindBridge);
    if ((r = DetectDevice(1)) != 0) return r;
    if ((r = ReadDeviceInfo()) != 0) return r;
    if (SameUnit(DeviceInfo, atAdapter)) {
      // Any valid reply takes bridge mode, so a device that answered the
      // bridge frame without relaying answers here itself. Programming it
      // as the device behind would write it twice and report a device that
      // is not there: it is updated once, on the direct path.
      AppendStatusLine("No device behind the bridge");
      SetEventDevice(EventDevice::kAtAdapter);
      EmitCycleEventKind(CycleEventKind::kNoDeviceBehind);
      bridgeActive = false;
    } else {
      ShowDeviceIdentity();
      if ((r = ProgramAndFinish()) != 0) return r;
      SetEventDevice(EventDevice::kAtAdapter);
    }
  }

  PulseResetLine();
  HostSleep(kAfterResetMs);
  if ((r = ReadDeviceInfo()) != 0) return r;
  if (bridgeActive) ShowDeviceIdentity();
  return ProgramAndFinish();
}

int (*workerCycle)() = RunUpdateCycle;

int UpdateWorker(void* parameter) {
  (void)parameter;
  for (;;) {
    const int r = workerCycle();
    if (r == kWorkerStop) return kWorkerStop;
    EmitCycleEventKind(CycleEventKind::kCycleEnd, r);
    if (r == kResultDeviceLost) continue;
    if (r != kResultUpdated) {
      AppendStatusLine("Update error. Try again please.");
      HostSleep(kErrorPauseMs);
      WaitForDisconnect();
      continue;
    }
    AppendStatusLine("");
    AppendStatusLine("Update done o.k.");
    AppendStatusLine("Disconnect device please.");
    WaitForDisconnect();
    if (HostAskQuestion(mainWindow, "Update another device?", "Update done o.k.") == kHostAnswerYes)
      continue;
    HostPostCommand(mainWindow, kExitCommand);
    return 0;
  }
}
