// Binds the adapter seam (and the front end's adapter choice) to libftdi1 on
// Linux.
//
// Statuses, as the FTD2XX binding gives them so that a caller cannot tell the
// two apart:
//   0  success
//   1  invalid handle (not the adapter this binding has open, or already closed)
//   2  device not found (no adapter with the description, and serial if one is
//      required, is attached)
//   3  device not opened (the adapter is held by another program or this one,
//      or the USB stack refuses access: see the udev rule)
//   4  I/O error (libftdi1 or libusb failed: the adapter is gone, refused the
//      request, or a stop was requested before a write)
//   6  invalid parameter (a setting the chip cannot take; a read asking more
//      than the receive buffer holds)
//
// The D2XX driver keeps reading the chip in the background and a status query
// only looks at its queue. Here nobody reads unless asked, so this binding
// keeps its own receive buffer and fills it with one bulk read (at most about
// the latency timer's 4 ms) whenever a status query finds it empty or stale,
// and all through a write: the chip holds only a few hundred received bytes,
// and the echo of a long frame arrives while the write is still under way.
//
// Called from one thread at a time (the worker, or the front end before the
// worker starts); StopIfRequested may run the release from the worker only.
#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "link/adapter_ops.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "link/line_trace.h"
#include "link/stop_request.h"

namespace {

constexpr int kVendor = 0x0403, kProduct = 0x6001;
constexpr char kDescription[] = "FT232R USB UART";
constexpr uint32_t kFt232rType = 5;
constexpr uint32_t kFt232rId = 0x04036001;

enum : AdapterStatus {
  kOk = 0,
  kInvalidHandle = 1,
  kNotFound = 2,
  kNotOpened = 3,
  kIoError = 4,
  kInvalidParameter = 6,
};

constexpr size_t kReceiveLimit = 1 << 16;  // as the driver's queue; more is dropped
constexpr size_t kReadChunk = 4096;        // one bulk read
// A status query with bytes still buffered reads the chip again only after
// this long, so a caller taking bytes one at a time is not slowed by USB reads.
constexpr auto kStaleAfter = std::chrono::milliseconds(4);

ftdi_context* adapter = nullptr;  // the open adapter; its address is the handle
std::string adapterSerial, adapterDescription;
std::deque<uint8_t> received;
std::chrono::steady_clock::time_point lastRead;
std::string requiredSerial;

bool IsOpen(AdapterHandleType handle) { return adapter != nullptr && handle == adapter; }

void CloseAdapter() {
  if (adapter == nullptr) return;
  ftdi_usb_close(adapter);  // fails on an unplugged adapter; the context is freed all the same
  ftdi_free(adapter);
  adapter = nullptr;
  received.clear();
}

// Releases the reset line and closes; what a requested stop leaves behind.
void ReleaseForStop() {
  if (adapter != nullptr) ftdi_setdtr(adapter, 0);
  CloseAdapter();
}

// One bulk read into the receive buffer. libftdi1 strips the chip's two status
// bytes from every packet. Returns false when the adapter no longer answers.
bool ReadChip() {
  unsigned char chunk[kReadChunk];
  const int n = ftdi_read_data(adapter, chunk, sizeof chunk);
  lastRead = std::chrono::steady_clock::now();
  if (n < 0) return false;
  for (int i = 0; i < n; ++i)
    if (received.size() < kReceiveLimit) received.push_back(chunk[i]);
  return true;
}

// The product and serial strings of an attached adapter. Returns false when
// they cannot be read (the adapter went away, or access is refused).
bool ReadStrings(ftdi_context* context, libusb_device* device, std::string* description,
                 std::string* serial) {
  char text[128] = {}, number[128] = {};
  if (ftdi_usb_get_strings2(context, device, nullptr, 0, text, sizeof text, number,
                            sizeof number) != 0)
    return false;
  *description = text;
  *serial = number;
  return true;
}

struct Candidate {
  libusb_device* device;
  std::string description, serial;
};

// The attached 0403:6001 devices whose strings could be read, in the order of
// their serial numbers, so that "the first adapter" is the same on every run.
// Returns false when the USB stack cannot be asked; `unreadable` tells whether
// a device's strings could not be read (most often: no permission).
bool FindCandidates(ftdi_context* context, ftdi_device_list** list, std::vector<Candidate>* out,
                    bool* unreadable) {
  *unreadable = false;
  if (ftdi_usb_find_all(context, list, kVendor, kProduct) < 0) return false;
  for (ftdi_device_list* entry = *list; entry != nullptr; entry = entry->next) {
    Candidate c{entry->dev, {}, {}};
    if (ReadStrings(context, entry->dev, &c.description, &c.serial)) out->push_back(c);
    else *unreadable = true;
  }
  std::stable_sort(out->begin(), out->end(),
                   [](const Candidate& a, const Candidate& b) { return a.serial < b.serial; });
  return true;
}

// Whether a kernel driver other than the USB file interface (ftdi_sio, the
// /dev/ttyUSB* serial port) holds the adapter's interface. Asks without
// claiming or detaching anything; false when it cannot be asked.
bool KernelDriverBound(libusb_device* device) {
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != 0) return false;
  const bool bound = libusb_kernel_driver_active(handle, 0) == 1;
  libusb_close(handle);
  return bound;
}

enum class Use { kFree, kHeld, kSerialPort, kGone };

// What holds an adapter, for the list. A serial driver's or another
// program's adapter is only asked; a free one is claimed and released at
// once, with nothing sent to it.
Use Probe(libusb_device* device) {
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(device, &handle);
  if (opened == LIBUSB_ERROR_NO_DEVICE) return Use::kGone;
  if (opened != 0) return Use::kHeld;  // no access: not ours to use
  Use use;
  if (libusb_kernel_driver_active(handle, 0) == 1) {
    use = Use::kSerialPort;
  } else {
    const int claimed = libusb_claim_interface(handle, 0);
    if (claimed == 0) libusb_release_interface(handle, 0);
    use = claimed == 0 ? Use::kFree : claimed == LIBUSB_ERROR_NO_DEVICE ? Use::kGone : Use::kHeld;
  }
  libusb_close(handle);
  return use;
}

void Copy(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

static AdapterStatus UntracedAdapterListDevices(uint32_t* deviceCount) {
  *deviceCount = 0;
  ftdi_context* context = ftdi_new();
  if (context == nullptr) return kIoError;
  ftdi_device_list* list = nullptr;
  const int count = ftdi_usb_find_all(context, &list, kVendor, kProduct);
  ftdi_list_free(&list);
  ftdi_free(context);
  if (count < 0) return kIoError;
  *deviceCount = static_cast<uint32_t>(count);
  return kOk;
}

static AdapterStatus UntracedAdapterOpenByDescription(const char* description, uint32_t selector,
                                                      AdapterHandleType* handle) {
  if (selector != kOpenByDescription || description == nullptr) return kInvalidParameter;
  if (adapter != nullptr) return kNotOpened;  // one adapter at a time, as the seam's callers use it
  ftdi_context* context = ftdi_new();
  if (context == nullptr) return kIoError;
  ftdi_device_list* list = nullptr;
  std::vector<Candidate> candidates;
  bool unreadable = false;
  if (!FindCandidates(context, &list, &candidates, &unreadable)) {
    ftdi_free(context);
    return kIoError;
  }
  // The first matching adapter that can be opened; one held elsewhere is
  // passed over untouched (its claim fails before anything is sent to it).
  // An adapter whose strings cannot be read is most often one we may not open.
  // First only adapters no system serial driver holds; only when none of
  // those can be had, the first one a driver holds is taken from it (its
  // /dev/ttyUSB* goes away), so a port someone may use as a terminal is the
  // last choice and, with a serial number required, only that one is touched.
  AdapterStatus status = unreadable ? kNotOpened : kNotFound;
  for (const ftdi_module_detach_mode mode : {DONT_DETACH_SIO_MODULE, AUTO_DETACH_SIO_MODULE}) {
    context->module_detach_mode = mode;
    for (const Candidate& c : candidates) {
      if (c.description != description || (!requiredSerial.empty() && c.serial != requiredSerial))
        continue;
      const bool bound = KernelDriverBound(c.device);
      if (bound != (mode == AUTO_DETACH_SIO_MODULE)) continue;
      const int opened = ftdi_usb_open_dev(context, c.device);
      if (opened == 0) {
        adapter = context;
        adapterSerial = c.serial;
        adapterDescription = c.description;
        received.clear();
        lastRead = {};
        status = kOk;
        break;
      }
      // -5 claim refused (held), -8 no permission: a real adapter we may not use.
      status = (opened == -5 || opened == -8) ? kNotOpened : kIoError;
    }
    if (status == kOk) break;
  }
  ftdi_list_free(&list);
  if (status != kOk) {
    ftdi_free(context);
    return status;
  }
  *handle = adapter;
  return kOk;
}

static AdapterStatus UntracedAdapterClose(AdapterHandleType handle) {
  if (!IsOpen(handle)) return kInvalidHandle;
  CloseAdapter();
  return kOk;
}

static AdapterStatus UntracedFT_SetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon,
                                               uint8_t xoff) {
  if (!IsOpen(handle)) return kInvalidHandle;
  int result;
  switch (flowControl) {
    case 0x0000: result = ftdi_setflowctrl(adapter, SIO_DISABLE_FLOW_CTRL); break;
    case 0x0100: result = ftdi_setflowctrl(adapter, SIO_RTS_CTS_HS); break;
    case 0x0200: result = ftdi_setflowctrl(adapter, SIO_DTR_DSR_HS); break;
    case 0x0400: result = ftdi_setflowctrl_xonxoff(adapter, xon, xoff); break;
    default: return kInvalidParameter;
  }
  return result == 0 ? kOk : kIoError;
}

static AdapterStatus UntracedFT_SetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength,
                                                       uint8_t stopBits, uint8_t parity) {
  if (!IsOpen(handle)) return kInvalidHandle;
  // The seam's codes: stop bits 0 = one, 2 = two; parity 0..4 = none, odd,
  // even, mark, space.
  ftdi_bits_type bits;
  if (wordLength == 8) bits = BITS_8;
  else if (wordLength == 7) bits = BITS_7;
  else return kInvalidParameter;
  ftdi_stopbits_type stop;
  if (stopBits == 0) stop = STOP_BIT_1;
  else if (stopBits == 2) stop = STOP_BIT_2;
  else return kInvalidParameter;
  static const ftdi_parity_type kParity[] = {NONE, ODD, EVEN, MARK, SPACE};
  if (parity > 4) return kInvalidParameter;
  return ftdi_set_line_property(adapter, bits, stop, kParity[parity]) == 0 ? kOk : kIoError;
}

static AdapterStatus UntracedFT_SetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  if (!IsOpen(handle)) return kInvalidHandle;
  if (baudRate == 0 || baudRate > 3000000) return kInvalidParameter;
  const int result = ftdi_set_baudrate(adapter, static_cast<int>(baudRate));
  if (result == 0) return kOk;
  return result == -1 ? kInvalidParameter : kIoError;  // -1: no divisor near enough
}

static AdapterStatus UntracedFT_SetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  if (!IsOpen(handle)) return kInvalidHandle;
  if (milliseconds < 1) return kInvalidParameter;
  return ftdi_set_latency_timer(adapter, milliseconds) == 0 ? kOk : kIoError;
}

static AdapterStatus UntracedFT_SetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable,
                                         uint8_t errorChar, uint8_t errorEnable) {
  if (!IsOpen(handle)) return kInvalidHandle;
  if (ftdi_set_event_char(adapter, eventChar, eventEnable != 0) != 0) return kIoError;
  if (ftdi_set_error_char(adapter, errorChar, errorEnable != 0) != 0) return kIoError;
  return kOk;
}

static AdapterStatus UntracedAdapterGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                                              uint32_t* eventStatus) {
  *rxQueue = *txQueue = *eventStatus = 0;
  if (!IsOpen(handle)) return kInvalidHandle;
  if (received.empty() || std::chrono::steady_clock::now() - lastRead >= kStaleAfter) {
    if (!ReadChip()) return kIoError;
  }
  *rxQueue = static_cast<uint32_t>(received.size());
  return kOk;
}

static AdapterStatus UntracedAdapterRead(AdapterHandleType handle, void* buffer, uint32_t count,
                                         uint32_t* bytesRead) {
  *bytesRead = 0;
  if (!IsOpen(handle)) return kInvalidHandle;
  if (count > received.size()) {
    // The vendor's read would block here until the bytes came, possibly for
    // ever; the seam's callers never ask for more than the status reported.
    std::fprintf(stderr, "lormix: adapter read of %u bytes with only %zu received: caller fault\n",
                 count, received.size());
    return kInvalidParameter;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = received.front();
    received.pop_front();
  }
  *bytesRead = count;
  return kOk;
}

static AdapterStatus UntracedAdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                                          uint32_t* bytesWritten) {
  *bytesWritten = 0;
  if (StopIfRequested(ReleaseForStop)) return kIoError;
  if (!IsOpen(handle)) return kInvalidHandle;
  if (count == 0) return kOk;
  // The transfer completes when the chip has taken all but what its own
  // buffer holds; meanwhile the echo and replies are read so the chip's small
  // receive buffer never overflows. libftdi1 only reads the buffer.
  ftdi_transfer_control* transfer =
      ftdi_write_data_submit(adapter, static_cast<unsigned char*>(const_cast<void*>(buffer)),
                             static_cast<int>(count));
  if (transfer == nullptr) return kIoError;
  while (transfer->completed == 0)
    if (!ReadChip()) break;  // the adapter is gone: let the transfer finish with its error
  const int written = ftdi_transfer_data_done(transfer);
  if (written < 0) return kIoError;
  *bytesWritten = static_cast<uint32_t>(written);
  return static_cast<uint32_t>(written) == count ? kOk : kIoError;
}

static AdapterStatus UntracedAdapterGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType,
                                                  uint32_t* deviceId, char* serialNumber, char* description,
                                                  void* reserved) {
  (void)reserved;
  if (!IsOpen(handle)) return kInvalidHandle;
  // Ask the chip itself, so an unplugged adapter fails here.
  unsigned short modemStatus = 0;
  if (ftdi_poll_modem_status(adapter, &modemStatus) != 0) return kIoError;
  if (deviceType != nullptr) *deviceType = kFt232rType;
  if (deviceId != nullptr) *deviceId = kFt232rId;
  if (serialNumber != nullptr) Copy(serialNumber, 16, adapterSerial);
  if (description != nullptr) Copy(description, 64, adapterDescription);
  return kOk;
}

// The device's reset input is active low and wired to the adapter's DTR# pin:
// asserting DTR drives the pin low and holds the device in reset.
static AdapterStatus UntracedAdapterSetResetLine(AdapterHandleType handle) {
  if (!IsOpen(handle)) return kInvalidHandle;
  return ftdi_setdtr(adapter, 1) == 0 ? kOk : kIoError;
}

static AdapterStatus UntracedAdapterClearResetLine(AdapterHandleType handle) {
  if (!IsOpen(handle)) return kInvalidHandle;
  return ftdi_setdtr(adapter, 0) == 0 ? kOk : kIoError;
}

// The "FT232R USB UART" candidates, each through `keep` (false: left out).
template <typename Keep>
bool ListAdapters(std::vector<AdapterEntry>* entries, Keep keep) {
  entries->clear();
  ftdi_context* context = ftdi_new();
  if (context == nullptr) return false;
  ftdi_device_list* list = nullptr;
  std::vector<Candidate> candidates;
  bool unreadable = false;
  if (!FindCandidates(context, &list, &candidates, &unreadable)) {
    ftdi_free(context);
    return false;
  }
  for (const Candidate& c : candidates) {
    if (c.description != kDescription) continue;
    AdapterEntry out{};
    Copy(out.description, sizeof out.description, c.description);
    Copy(out.serialNumber, sizeof out.serialNumber, c.serial);
    if (keep(c, &out)) entries->push_back(out);
  }
  ftdi_list_free(&list);
  ftdi_free(context);
  return true;
}

bool AdapterEnumerate(std::vector<AdapterEntry>* entries) {
  return ListAdapters(entries, [](const Candidate& c, AdapterEntry* out) {
    if (adapter != nullptr && c.serial == adapterSerial) {
      out->inUse = true;  // ours
      return true;
    }
    const Use use = Probe(c.device);
    out->inUse = use != Use::kFree;
    out->serialPort = use == Use::kSerialPort;
    return use != Use::kGone;
  });
}

bool AdapterListPresent(std::vector<AdapterEntry>* entries) {
  return ListAdapters(entries, [](const Candidate&, AdapterEntry*) { return true; });
}

void AdapterRequireSerial(const char* serialNumber) {
  requiredSerial = serialNumber != nullptr ? serialNumber : "";
}

// --- The seam: each operation, then its line in the trace (link/line_trace.h;
// nothing is written until a trace file is open), so a trace taken on
// hardware holds every call and every byte.

AdapterStatus AdapterListDevices(uint32_t* deviceCount) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterListDevices(deviceCount);
  TraceListDevices(status, *deviceCount);
  return status;
}

AdapterStatus AdapterOpenByDescription(const char* description, uint32_t selector,
                                       AdapterHandleType* handle) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterOpenByDescription(description, selector, handle);
  TraceOpenByDescription(status, description, selector);
  return status;
}

AdapterStatus AdapterClose(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterClose(handle);
  TraceAdapterClose(status);
  return status;
}

AdapterStatus FT_SetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon,
                                uint8_t xoff) {
  TraceBegin();
  const AdapterStatus status = UntracedFT_SetFlowControl(handle, flowControl, xon, xoff);
  TraceSetFlowControl(status, flowControl, xon, xoff);
  return status;
}

AdapterStatus FT_SetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength,
                                        uint8_t stopBits, uint8_t parity) {
  TraceBegin();
  const AdapterStatus status = UntracedFT_SetDataCharacteristics(handle, wordLength, stopBits, parity);
  TraceSetDataCharacteristics(status, wordLength, stopBits, parity);
  return status;
}

AdapterStatus FT_SetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  TraceBegin();
  const AdapterStatus status = UntracedFT_SetBaudRate(handle, baudRate);
  TraceSetBaudRate(status, baudRate);
  return status;
}

AdapterStatus FT_SetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  TraceBegin();
  const AdapterStatus status = UntracedFT_SetLatencyTimer(handle, milliseconds);
  TraceSetLatencyTimer(status, milliseconds);
  return status;
}

AdapterStatus FT_SetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable,
                          uint8_t errorChar, uint8_t errorEnable) {
  TraceBegin();
  const AdapterStatus status = UntracedFT_SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
  TraceSetChars(status, eventChar, eventEnable, errorChar, errorEnable);
  return status;
}

AdapterStatus AdapterGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                               uint32_t* eventStatus) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterGetStatus(handle, rxQueue, txQueue, eventStatus);
  TraceGetStatus(status, *rxQueue, *txQueue, *eventStatus);
  return status;
}

AdapterStatus AdapterRead(AdapterHandleType handle, void* buffer, uint32_t count,
                          uint32_t* bytesRead) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterRead(handle, buffer, count, bytesRead);
  TraceRead(status, count, buffer, *bytesRead);
  return status;
}

AdapterStatus AdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterWrite(handle, buffer, count, bytesWritten);
  TraceWrite(status, buffer, count, *bytesWritten);
  return status;
}

AdapterStatus AdapterGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType,
                                   uint32_t* deviceId, char* serialNumber, char* description,
                                   void* reserved) {
  TraceBegin();
  const AdapterStatus status =
      UntracedAdapterGetDeviceInfo(handle, deviceType, deviceId, serialNumber, description, reserved);
  const bool ok = status == 0;  // a failed query writes nothing
  TraceGetDeviceInfo(status, ok && deviceType ? *deviceType : 0, ok && deviceId ? *deviceId : 0,
                     ok ? serialNumber : nullptr, ok ? description : nullptr);
  return status;
}

AdapterStatus AdapterSetResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterSetResetLine(handle);
  TraceReset(status, true);
  return status;
}

AdapterStatus AdapterClearResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = UntracedAdapterClearResetLine(handle);
  TraceReset(status, false);
  return status;
}
