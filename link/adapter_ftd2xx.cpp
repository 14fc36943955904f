// The raw adapter operations (link/adapter_raw.h) on the vendor's FTD2XX.dll,
// with the adapter choice by serial number (link/adapter_select.h) the
// console program asks for. The window program never requires a serial, so
// it opens by description as it always has, and imports the same functions.
#include <cstring>
#include <string>

#include "link/adapter_raw.h"
#include "link/adapter_select.h"
#include "link/ftd2xx_api.h"

namespace {

std::string requiredSerial;
AdapterHandleType openHandle = nullptr;  // what a stop must release

// By serial number: the chosen adapter must still be the kind the logic asked for.
AdapterStatus OpenBySerial(const char* description, AdapterHandleType* handle) {
  const AdapterStatus status =
      d2xx::FT_OpenEx(const_cast<char*>(requiredSerial.c_str()), d2xx::kOpenBySerialNumber, handle);
  if (status != 0) return status;
  uint32_t type = 0, id = 0;
  char serial[260] = {}, text[260] = {};
  if (d2xx::FT_GetDeviceInfo(*handle, &type, &id, serial, text, nullptr) != 0 ||
      std::strcmp(text, description) != 0) {
    d2xx::FT_Close(*handle);
    *handle = nullptr;
    return kAdapterNotFound;
  }
  return 0;
}

}  // namespace

void AdapterRequireSerial(const char* serialNumber) { requiredSerial = serialNumber != nullptr ? serialNumber : ""; }

AdapterStatus RawListDevices(uint32_t* deviceCount) {
  return d2xx::FT_ListDevices(deviceCount, nullptr, d2xx::kListNumberOnly);
}

AdapterStatus RawOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  // The library takes the description through an untyped pointer; it only reads it.
  const AdapterStatus status = requiredSerial.empty()
                                   ? d2xx::FT_OpenEx(const_cast<char*>(description), selector, handle)
                                   : OpenBySerial(description, handle);
  if (status == 0) openHandle = *handle;
  return status;
}

AdapterStatus RawClose(AdapterHandleType handle) {
  if (handle == openHandle) openHandle = nullptr;
  return d2xx::FT_Close(handle);
}

AdapterStatus RawSetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  return d2xx::FT_SetFlowControl(handle, flowControl, xon, xoff);
}

AdapterStatus RawSetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity) {
  return d2xx::FT_SetDataCharacteristics(handle, wordLength, stopBits, parity);
}

AdapterStatus RawSetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  return d2xx::FT_SetBaudRate(handle, baudRate);
}

AdapterStatus RawSetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  return d2xx::FT_SetLatencyTimer(handle, milliseconds);
}

AdapterStatus RawSetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable) {
  return d2xx::FT_SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
}

AdapterStatus RawGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                           uint32_t* eventStatus) {
  return d2xx::FT_GetStatus(handle, rxQueue, txQueue, eventStatus);
}

AdapterStatus RawRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  return d2xx::FT_Read(handle, buffer, count, bytesRead);
}

AdapterStatus RawWrite(AdapterHandleType handle, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  // Declared with a non-const buffer; the library only reads it.
  return d2xx::FT_Write(handle, const_cast<void*>(buffer), count, bytesWritten);
}

AdapterStatus RawGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                               char* serialNumber, char* description, void* reserved) {
  return d2xx::FT_GetDeviceInfo(handle, deviceType, deviceId, serialNumber, description, reserved);
}

// The device's reset input is active low and wired to the adapter's DTR# pin:
// asserting DTR drives the pin low and holds the device in reset.
AdapterStatus RawSetResetLine(AdapterHandleType handle) { return d2xx::FT_SetDtr(handle); }

AdapterStatus RawClearResetLine(AdapterHandleType handle) { return d2xx::FT_ClrDtr(handle); }

void RawReleaseForStop() {
  if (openHandle == nullptr) return;
  d2xx::FT_ClrDtr(openHandle);
  d2xx::FT_Close(openHandle);
  openHandle = nullptr;
}
