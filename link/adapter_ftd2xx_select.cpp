// The FTD2XX.dll binding for the Windows console program: the window
// program's binding (link/adapter_ftd2xx.cpp, compiled in here unchanged) with
// the adapter choice of link/adapter_select.h and the stop of
// link/stop_request.h in front of its open, close and write. LORMIX.exe links
// the plain binding, so its imports and behaviour do not change.
#include <windows.h>

#include <cstring>
#include <string>

#include "link/adapter_connection.h"
#include "link/adapter_ops.h"
#include "link/adapter_select.h"
#include "link/ftd2xx_api.h"
#include "link/stop_request.h"

// The three operations this file wraps get other names inside the included
// binding; adapter_ops.h is already included, so only the definitions change.
#define AdapterOpenByDescription PlainAdapterOpenByDescription
#define AdapterClose PlainAdapterClose
#define AdapterWrite PlainAdapterWrite
#include "link/adapter_ftd2xx.cpp"
#undef AdapterOpenByDescription
#undef AdapterClose
#undef AdapterWrite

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

AdapterStatus AdapterOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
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

AdapterStatus AdapterClose(AdapterHandleType handle) {
  if (handle == openHandle) openHandle = nullptr;
  return PlainAdapterClose(handle);
}

AdapterStatus AdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  if (StopIfRequested(ReleaseForStop)) {
    *bytesWritten = 0;
    return kIoError;
  }
  return PlainAdapterWrite(handle, buffer, count, bytesWritten);
}

int AdapterEnumerate(AdapterEntry* entries, int max) {
  const auto create = LibraryFunction<d2xx::CreateDeviceInfoListFunction>("FT_CreateDeviceInfoList");
  const auto detail = LibraryFunction<d2xx::GetDeviceInfoDetailFunction>("FT_GetDeviceInfoDetail");
  if (create == nullptr || detail == nullptr) {
    // A library without the device list (the simulated one): the count alone,
    // each adapter without description or serial number.
    uint32_t count = 0;
    if (d2xx::FT_ListDevices(&count, nullptr, d2xx::kListNumberOnly) != 0) return -1;
    int n = 0;
    for (uint32_t i = 0; i < count && n < max; ++i) entries[n++] = AdapterEntry{};
    return n;
  }
  uint32_t count = 0;
  if (create(&count) != 0) return -1;
  int n = 0;
  for (uint32_t i = 0; i < count && n < max; ++i) {
    uint32_t flags = 0, type = 0, id = 0, location = 0;
    char serial[16] = {}, description[64] = {};
    d2xx::Handle unused = nullptr;
    if (detail(i, &flags, &type, &id, &location, serial, description, &unused) != 0) continue;
    const bool opened = (flags & d2xx::kFlagOpened) != 0;
    // Open elsewhere, a device tells nothing but that; it may be ours.
    if (std::strcmp(description, kAdapterDescription) != 0 && !(opened && description[0] == '\0')) continue;
    AdapterEntry& e = entries[n++];
    Copy(e.description, sizeof e.description, description);
    Copy(e.serialNumber, sizeof e.serialNumber, serial);
    e.inUse = opened;
  }
  return n;
}

void AdapterRequireSerial(const char* serialNumber) { requiredSerial = serialNumber != nullptr ? serialNumber : ""; }
