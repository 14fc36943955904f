// The adapter seam, once for every binding: each operation brings its call to
// the line trace (a flag test while no trace is on), a write first honours a
// requested stop, and a failed call hands back zero counts whatever the
// binding left in them. The binding's raw operations (link/adapter_raw.h) do
// the rest.
#include "link/adapter_ops.h"
#include "link/adapter_raw.h"
#include "link/line_trace.h"
#include "link/stop_request.h"

AdapterStatus AdapterListDevices(uint32_t* deviceCount) {
  TraceBegin();
  const AdapterStatus status = RawListDevices(deviceCount);
  TraceListDevices(status, *deviceCount);
  return status;
}

AdapterStatus AdapterOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  TraceBegin();
  const AdapterStatus status = RawOpenByDescription(description, selector, handle);
  TraceOpenByDescription(status, description, selector);
  return status;
}

AdapterStatus AdapterClose(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = RawClose(handle);
  TraceAdapterClose(status);
  return status;
}

AdapterStatus FT_SetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  TraceBegin();
  const AdapterStatus status = RawSetFlowControl(handle, flowControl, xon, xoff);
  TraceSetFlowControl(status, flowControl, xon, xoff);
  return status;
}

AdapterStatus FT_SetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity) {
  TraceBegin();
  const AdapterStatus status = RawSetDataCharacteristics(handle, wordLength, stopBits, parity);
  TraceSetDataCharacteristics(status, wordLength, stopBits, parity);
  return status;
}

AdapterStatus FT_SetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  TraceBegin();
  const AdapterStatus status = RawSetBaudRate(handle, baudRate);
  TraceSetBaudRate(status, baudRate);
  return status;
}

AdapterStatus FT_SetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  TraceBegin();
  const AdapterStatus status = RawSetLatencyTimer(handle, milliseconds);
  TraceSetLatencyTimer(status, milliseconds);
  return status;
}

AdapterStatus FT_SetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable) {
  TraceBegin();
  const AdapterStatus status = RawSetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
  TraceSetChars(status, eventChar, eventEnable, errorChar, errorEnable);
  return status;
}

AdapterStatus AdapterGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                               uint32_t* eventStatus) {
  TraceBegin();
  const AdapterStatus status = RawGetStatus(handle, rxQueue, txQueue, eventStatus);
  // The vendor's library leaves the counts as they were on a failure.
  if (status != 0) *rxQueue = *txQueue = *eventStatus = 0;
  TraceGetStatus(status, *rxQueue, *txQueue, *eventStatus);
  return status;
}

AdapterStatus AdapterRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  TraceBegin();
  const AdapterStatus status = RawRead(handle, buffer, count, bytesRead);
  if (status != 0) *bytesRead = 0;
  TraceRead(status, count, buffer, *bytesRead);
  return status;
}

// Every exchange and probe starts with a write, so a stop taken here never
// cuts a frame short. With a stop handler (a front end) the process ends in
// StopIfRequested; without one, the write fails as if the adapter were gone.
AdapterStatus AdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  TraceBegin();
  AdapterStatus status;
  if (StopIfRequested(RawReleaseForStop)) {
    *bytesWritten = 0;
    status = kAdapterIoError;  // released: as if the adapter were gone
  } else {
    status = RawWrite(handle, buffer, count, bytesWritten);
  }
  TraceWrite(status, buffer, count, *bytesWritten);
  return status;
}

AdapterStatus AdapterGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                                   char* serialNumber, char* description, void* reserved) {
  TraceBegin();
  const AdapterStatus status =
      RawGetDeviceInfo(handle, deviceType, deviceId, serialNumber, description, reserved);
  const bool ok = status == 0;  // a failed query writes nothing
  TraceGetDeviceInfo(status, ok && deviceType ? *deviceType : 0, ok && deviceId ? *deviceId : 0,
                     ok ? serialNumber : nullptr, ok ? description : nullptr);
  return status;
}

AdapterStatus AdapterSetResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = RawSetResetLine(handle);
  TraceReset(status, true);
  return status;
}

AdapterStatus AdapterClearResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = RawClearResetLine(handle);
  TraceReset(status, false);
  return status;
}
