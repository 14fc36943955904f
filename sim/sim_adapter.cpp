// Binds the adapter seam to the simulated FT232R of sim::TheWorld(). Every
// operation is reported to the line trace, its times on the world's clock.
#include "link/adapter_ops.h"
#include "link/line_trace.h"
#include "link/stop_request.h"
#include "sim/world.h"

using sim::TheWorld;

static uint64_t WorldMicros() { return TheWorld().Now() / 1000; }
static const bool traceOnWorldClock = (TraceSetClock(WorldMicros), true);

AdapterStatus AdapterListDevices(uint32_t* deviceCount) {
  TraceBegin();
  const AdapterStatus status = TheWorld().ListDevices(deviceCount);
  TraceListDevices(status, *deviceCount);
  return status;
}

AdapterStatus AdapterOpenByDescription(const char* description, uint32_t selector,
                                       AdapterHandleType* handle) {
  TraceBegin();
  const AdapterStatus status = TheWorld().OpenByDescription(description, selector, handle);
  TraceOpenByDescription(status, description, selector);
  return status;
}

AdapterStatus AdapterClose(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = TheWorld().Close(handle);
  TraceAdapterClose(status);
  return status;
}

AdapterStatus FT_SetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon,
                                uint8_t xoff) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetFlowControl(handle, flowControl, xon, xoff);
  TraceSetFlowControl(status, flowControl, xon, xoff);
  return status;
}

AdapterStatus FT_SetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength,
                                        uint8_t stopBits, uint8_t parity) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetDataCharacteristics(handle, wordLength, stopBits, parity);
  TraceSetDataCharacteristics(status, wordLength, stopBits, parity);
  return status;
}

AdapterStatus FT_SetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetBaudRate(handle, baudRate);
  TraceSetBaudRate(status, baudRate);
  return status;
}

AdapterStatus FT_SetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetLatencyTimer(handle, milliseconds);
  TraceSetLatencyTimer(status, milliseconds);
  return status;
}

AdapterStatus FT_SetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable,
                          uint8_t errorChar, uint8_t errorEnable) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
  TraceSetChars(status, eventChar, eventEnable, errorChar, errorEnable);
  return status;
}

AdapterStatus AdapterGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                               uint32_t* eventStatus) {
  TraceBegin();
  const AdapterStatus status = TheWorld().GetStatus(handle, rxQueue, txQueue, eventStatus);
  // The seam promises zero counts on failure; the library leaves them as they were.
  if (status != 0) *rxQueue = *txQueue = *eventStatus = 0;
  TraceGetStatus(status, *rxQueue, *txQueue, *eventStatus);
  return status;
}

AdapterStatus AdapterRead(AdapterHandleType handle, void* buffer, uint32_t count,
                          uint32_t* bytesRead) {
  TraceBegin();
  const AdapterStatus status = TheWorld().Read(handle, buffer, count, bytesRead);
  TraceRead(status, count, buffer, *bytesRead);
  return status;
}

// A stop lands where the front ends' bindings take it: before a write, the
// reset line released and the adapter closed.
static void ReleaseForStop() {
  if (!TheWorld().open) return;
  void* handle = sim::HandleFor(TheWorld().handleId);
  TheWorld().SetResetLine(handle, false);
  TheWorld().Close(handle);
}

AdapterStatus AdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  TraceBegin();
  if (StopIfRequested(&ReleaseForStop)) {
    *bytesWritten = 0;
    return sim::kFtIoError;
  }
  const AdapterStatus status = TheWorld().Write(handle, buffer, count, bytesWritten);
  TraceWrite(status, buffer, count, *bytesWritten);
  return status;
}

AdapterStatus AdapterGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType,
                                   uint32_t* deviceId, char* serialNumber, char* description,
                                   void* reserved) {
  TraceBegin();
  (void)reserved;
  const AdapterStatus status = TheWorld().GetDeviceInfo(handle, deviceType, deviceId, serialNumber, description);
  TraceGetDeviceInfo(status, *deviceType, *deviceId, serialNumber, description);
  return status;
}

AdapterStatus AdapterSetResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetResetLine(handle, true);
  TraceReset(status, true);
  return status;
}

AdapterStatus AdapterClearResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = TheWorld().SetResetLine(handle, false);
  TraceReset(status, false);
  return status;
}
