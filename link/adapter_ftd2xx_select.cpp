// The FTD2XX.dll binding for the Windows console program: the window
// program's binding (link/adapter_ftd2xx.cpp, compiled in here unchanged) with
// the adapter choice of link/adapter_select.h and the stop of
// link/stop_request.h in front of its open, close and write, and every call
// written to the line trace (link/line_trace.h). LORMIX.exe links
// the plain binding, so its imports and behaviour do not change.
#include <windows.h>

#include <cstring>
#include <string>

#include "link/adapter_connection.h"
#include "link/adapter_ops.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "link/ftd2xx_api.h"
#include "link/line_trace.h"
#include "link/stop_request.h"

// The five settings share their names with the library's own functions,
// which the renaming below would catch as well: the library's get aliases
// under the new names first.
namespace d2xx {
inline Status PlainFT_SetFlowControl(Handle h, uint16_t flow, uint8_t xon, uint8_t xoff) {
  return FT_SetFlowControl(h, flow, xon, xoff);
}
inline Status PlainFT_SetDataCharacteristics(Handle h, uint8_t word, uint8_t stop, uint8_t parity) {
  return FT_SetDataCharacteristics(h, word, stop, parity);
}
inline Status PlainFT_SetBaudRate(Handle h, uint32_t baud) { return FT_SetBaudRate(h, baud); }
inline Status PlainFT_SetLatencyTimer(Handle h, uint8_t ms) { return FT_SetLatencyTimer(h, ms); }
inline Status PlainFT_SetChars(Handle h, uint8_t event, uint8_t eventOn, uint8_t error, uint8_t errorOn) {
  return FT_SetChars(h, event, eventOn, error, errorOn);
}
}  // namespace d2xx

// Every operation gets another name inside the included binding, so that the
// ones below can put the adapter choice, the stop and the line trace in front
// of them; adapter_ops.h is already included, so only the definitions change.
#define AdapterListDevices PlainAdapterListDevices
#define AdapterOpenByDescription PlainAdapterOpenByDescription
#define AdapterClose PlainAdapterClose
#define FT_SetFlowControl PlainFT_SetFlowControl
#define FT_SetDataCharacteristics PlainFT_SetDataCharacteristics
#define FT_SetBaudRate PlainFT_SetBaudRate
#define FT_SetLatencyTimer PlainFT_SetLatencyTimer
#define FT_SetChars PlainFT_SetChars
#define AdapterGetStatus PlainAdapterGetStatus
#define AdapterRead PlainAdapterRead
#define AdapterWrite PlainAdapterWrite
#define AdapterGetDeviceInfo PlainAdapterGetDeviceInfo
#define AdapterSetResetLine PlainAdapterSetResetLine
#define AdapterClearResetLine PlainAdapterClearResetLine
#include "link/adapter_ftd2xx.cpp"
#undef AdapterListDevices
#undef AdapterOpenByDescription
#undef AdapterClose
#undef FT_SetFlowControl
#undef FT_SetDataCharacteristics
#undef FT_SetBaudRate
#undef FT_SetLatencyTimer
#undef FT_SetChars
#undef AdapterGetStatus
#undef AdapterRead
#undef AdapterWrite
#undef AdapterGetDeviceInfo
#undef AdapterSetResetLine
#undef AdapterClearResetLine

namespace {

constexpr AdapterStatus kDeviceNotFound = 2;
constexpr AdapterStatus kIoError = 4;

std::string requiredSerial;
AdapterHandleType openHandle = nullptr;  // what a stop must release

// A stop: the reset line released (DTR cleared), the adapter closed.
void ReleaseForStop() {
  if (openHandle == nullptr) return;
  d2xx::FT_ClrDtr(openHandle);
  d2xx::FT_Close(openHandle);
  openHandle = nullptr;
}

template <typename Function>
Function LibraryFunction(const char* name) {
  HMODULE library = GetModuleHandleA("FTD2XX.dll");
  if (library == nullptr) return nullptr;
  // Through a plain function type: the compiler accepts that cast silently.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

void Copy(char* out, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// By serial number when one is required, else as the plain binding does.
static AdapterStatus ChosenOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  if (requiredSerial.empty()) {
    const AdapterStatus status = PlainAdapterOpenByDescription(description, selector, handle);
    if (status == 0) openHandle = *handle;
    return status;
  }
  const AdapterStatus status =
      d2xx::FT_OpenEx(const_cast<char*>(requiredSerial.c_str()), d2xx::kOpenBySerialNumber, handle);
  if (status != 0) return status;
  // The chosen adapter must still be the kind the logic asked for.
  uint32_t type = 0, id = 0;
  char serial[260] = {}, text[260] = {};
  if (d2xx::FT_GetDeviceInfo(*handle, &type, &id, serial, text, nullptr) != 0 ||
      std::strcmp(text, description) != 0) {
    d2xx::FT_Close(*handle);
    *handle = nullptr;
    return kDeviceNotFound;
  }
  openHandle = *handle;
  return 0;
}

static AdapterStatus ForgetAndClose(AdapterHandleType handle) {
  if (handle == openHandle) openHandle = nullptr;
  return PlainAdapterClose(handle);
}

static AdapterStatus StoppableWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                             uint32_t* bytesWritten) {
  if (StopIfRequested(ReleaseForStop)) {
    *bytesWritten = 0;
    return kIoError;
  }
  return PlainAdapterWrite(handle, buffer, count, bytesWritten);
}

bool AdapterEnumerate(std::vector<AdapterEntry>* entries) {
  entries->clear();
  const auto create = LibraryFunction<d2xx::CreateDeviceInfoListFunction>("FT_CreateDeviceInfoList");
  const auto detail = LibraryFunction<d2xx::GetDeviceInfoDetailFunction>("FT_GetDeviceInfoDetail");
  if (create == nullptr || detail == nullptr) {
    // A library without the device list: the count alone,
    // each adapter without description or serial number.
    uint32_t count = 0;
    if (d2xx::FT_ListDevices(&count, nullptr, d2xx::kListNumberOnly) != 0) return false;
    entries->assign(count, AdapterEntry{});
    return true;
  }
  uint32_t count = 0;
  if (create(&count) != 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t flags = 0, type = 0, id = 0, location = 0;
    char serial[16] = {}, description[64] = {};
    d2xx::Handle unused = nullptr;
    if (detail(i, &flags, &type, &id, &location, serial, description, &unused) != 0) continue;
    const bool opened = (flags & d2xx::kFlagOpened) != 0;
    // Open elsewhere, a device tells nothing but that; it may be ours.
    if (std::strcmp(description, kAdapterDescription) != 0 && !(opened && description[0] == '\0')) continue;
    AdapterEntry e{};
    Copy(e.description, sizeof e.description, description);
    Copy(e.serialNumber, sizeof e.serialNumber, serial);
    e.inUse = opened;
    entries->push_back(e);
  }
  return true;
}

// The driver's device list opens nothing: the same list, in use or not as the
// driver says.
bool AdapterListPresent(std::vector<AdapterEntry>* entries) { return AdapterEnumerate(entries); }

void AdapterRequireSerial(const char* serialNumber) { requiredSerial = serialNumber != nullptr ? serialNumber : ""; }

// --- The seam: each operation, then its line in the trace (nothing is
// written until a trace file is open).

AdapterStatus AdapterListDevices(uint32_t* deviceCount) {
  TraceBegin();
  const AdapterStatus status = PlainAdapterListDevices(deviceCount);
  TraceListDevices(status, *deviceCount);
  return status;
}

AdapterStatus AdapterOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  TraceBegin();
  const AdapterStatus status = ChosenOpenByDescription(description, selector, handle);
  TraceOpenByDescription(status, description, selector);
  return status;
}

AdapterStatus AdapterClose(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = ForgetAndClose(handle);
  TraceAdapterClose(status);
  return status;
}

AdapterStatus FT_SetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  TraceBegin();
  const AdapterStatus status = PlainFT_SetFlowControl(handle, flowControl, xon, xoff);
  TraceSetFlowControl(status, flowControl, xon, xoff);
  return status;
}

AdapterStatus FT_SetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity) {
  TraceBegin();
  const AdapterStatus status = PlainFT_SetDataCharacteristics(handle, wordLength, stopBits, parity);
  TraceSetDataCharacteristics(status, wordLength, stopBits, parity);
  return status;
}

AdapterStatus FT_SetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  TraceBegin();
  const AdapterStatus status = PlainFT_SetBaudRate(handle, baudRate);
  TraceSetBaudRate(status, baudRate);
  return status;
}

AdapterStatus FT_SetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  TraceBegin();
  const AdapterStatus status = PlainFT_SetLatencyTimer(handle, milliseconds);
  TraceSetLatencyTimer(status, milliseconds);
  return status;
}

AdapterStatus FT_SetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable) {
  TraceBegin();
  const AdapterStatus status = PlainFT_SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
  TraceSetChars(status, eventChar, eventEnable, errorChar, errorEnable);
  return status;
}

AdapterStatus AdapterGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                               uint32_t* eventStatus) {
  TraceBegin();
  const AdapterStatus status = PlainAdapterGetStatus(handle, rxQueue, txQueue, eventStatus);
  TraceGetStatus(status, *rxQueue, *txQueue, *eventStatus);
  return status;
}

AdapterStatus AdapterRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  TraceBegin();
  const AdapterStatus status = PlainAdapterRead(handle, buffer, count, bytesRead);
  TraceRead(status, count, buffer, *bytesRead);
  return status;
}

AdapterStatus AdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  TraceBegin();
  const AdapterStatus status = StoppableWrite(handle, buffer, count, bytesWritten);
  TraceWrite(status, buffer, count, *bytesWritten);
  return status;
}

AdapterStatus AdapterGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                                   char* serialNumber, char* description, void* reserved) {
  TraceBegin();
  const AdapterStatus status =
      PlainAdapterGetDeviceInfo(handle, deviceType, deviceId, serialNumber, description, reserved);
  const bool ok = status == 0;  // a failed query writes nothing
  TraceGetDeviceInfo(status, ok && deviceType ? *deviceType : 0, ok && deviceId ? *deviceId : 0,
                     ok ? serialNumber : nullptr, ok ? description : nullptr);
  return status;
}

AdapterStatus AdapterSetResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = PlainAdapterSetResetLine(handle);
  TraceReset(status, true);
  return status;
}

AdapterStatus AdapterClearResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = PlainAdapterClearResetLine(handle);
  TraceReset(status, false);
  return status;
}
