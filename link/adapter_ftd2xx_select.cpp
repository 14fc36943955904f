// The adapter list of link/adapter_select.h and link/adapter_presence.h on
// FTD2XX.dll, for the console program (the window program does not list).
// The device-list functions are looked up at run time: a library without them
// still serves the count, and the window program's imports do not grow.
#include <windows.h>

#include <cstring>

#include "link/adapter_connection.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "link/ftd2xx_api.h"

namespace {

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
