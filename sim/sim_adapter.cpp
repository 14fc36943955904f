// The raw adapter operations (link/adapter_raw.h) on the simulated FT232R of
// sim::TheWorld(), the line trace's times on the world's clock.
#include "link/adapter_raw.h"
#include "link/line_trace.h"
#include "sim/world.h"

using sim::TheWorld;

// World time is in nanoseconds and the trace wants microseconds; the division drops the remainder,
// so 1,500,999 ns gives 1500. HostTickCount divides the same way before TraceClockRead, which
// keeps both on one scale.
static uint64_t WorldMicros() { return TheWorld().Now() / 1000; }
// The comma expression makes the initialiser call TraceSetClock during static initialisation; the
// bool only gives that call a place to run.
static const bool traceOnWorldClock = (TraceSetClock(WorldMicros), true);

// sim_realtime.cpp defines these same Raw functions, so a program links one file or the other.
// Unlike its Call wrapper, nothing here runs Advance or TickScenario after an operation.
AdapterStatus RawListDevices(uint32_t* deviceCount) { return TheWorld().ListDevices(deviceCount); }

// The description and selector alone go to the world; no required serial number is checked here,
// as the real-clock binding does.
AdapterStatus RawOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  return TheWorld().OpenByDescription(description, selector, handle);
}

AdapterStatus RawClose(AdapterHandleType handle) { return TheWorld().Close(handle); }

AdapterStatus RawSetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  return TheWorld().SetFlowControl(handle, flowControl, xon, xoff);
}

AdapterStatus RawSetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity) {
  return TheWorld().SetDataCharacteristics(handle, wordLength, stopBits, parity);
}

AdapterStatus RawSetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  return TheWorld().SetBaudRate(handle, baudRate);
}

AdapterStatus RawSetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  return TheWorld().SetLatencyTimer(handle, milliseconds);
}

AdapterStatus RawSetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable) {
  return TheWorld().SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
}

AdapterStatus RawGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                           uint32_t* eventStatus) {
  return TheWorld().GetStatus(handle, rxQueue, txQueue, eventStatus);
}

AdapterStatus RawRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  return TheWorld().Read(handle, buffer, count, bytesRead);
}

AdapterStatus RawWrite(AdapterHandleType handle, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  return TheWorld().Write(handle, buffer, count, bytesWritten);
}

AdapterStatus RawGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                               char* serialNumber, char* description, void* reserved) {
  (void)reserved;
  return TheWorld().GetDeviceInfo(handle, deviceType, deviceId, serialNumber, description);
}

// True asserts the reset line; RawClearResetLine passes false to release it.
AdapterStatus RawSetResetLine(AdapterHandleType handle) { return TheWorld().SetResetLine(handle, true); }

AdapterStatus RawClearResetLine(AdapterHandleType handle) { return TheWorld().SetResetLine(handle, false); }

// Does nothing when no adapter is open.
void RawReleaseForStop() {
  if (!TheWorld().open) return;
  // The caller passes no handle, so it is rebuilt from the world's current handle id.
  void* handle = sim::HandleFor(TheWorld().handleId);
  // Released before Close, while the handle is still open. Its status is ignored, so a failed
  // release does not prevent the close.
  TheWorld().SetResetLine(handle, false);
  TheWorld().Close(handle);
}
