// The raw adapter operations (link/adapter_raw.h) and the front end's adapter
// choice on libftdi1, for Linux.
//
// Statuses: those of link/adapter_ops.h, as the FTD2XX binding gives them.
//
// The D2XX driver keeps reading the chip in the background and a status query
// only looks at its queue. So does this binding: from open to close its
// receiver (link/libftdi_receiver.h) keeps bulk IN transfers queued on
// libftdi1's USB handle, with a thread of its own handling their events, and
// fills the receive buffer whenever the chip sends (the latency timer, the
// event character, a full packet). The chip holds only 256 received bytes,
// 67 ms of the line: a host that is busy elsewhere, or a logic asleep through
// one of its pauses, would otherwise lose what the device says meanwhile. The
// status query and the read only look at that buffer; nothing they do waits
// on USB. A transfer that fails (the adapter unplugged) makes every later
// call fail, as the vendor's driver does, until the adapter is closed.
//
// Called from one thread at a time (the worker, or the front end before the
// worker starts); a stop may run RawReleaseForStop from the worker only. The
// receiver's thread touches nothing here but its own buffer.
#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/adapter_ops.h"
#include "link/adapter_raw.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "link/libftdi_receiver.h"
#include "link/line_trace.h"

namespace {

constexpr int kVendor = 0x0403, kProduct = 0x6001;
constexpr char kDescription[] = "FT232R USB UART";
constexpr uint32_t kFt232rType = 5;
constexpr uint32_t kFt232rId = 0x04036001;

// The receive buffer, as the driver's queue. The logic empties it at every
// poll; it fills only when nobody reads for 17 s at 38400 baud. What comes
// beyond is dropped, counted and reported (ReportDrops).
constexpr size_t kReceiveLimit = 1 << 16;
// Drops are reported at once, later ones at most this often.
constexpr auto kDropReportEvery = std::chrono::seconds(1);

ftdi_context* adapter = nullptr;  // the open adapter; its address is the handle
std::string adapterSerial, adapterDescription;
UsbReceiver receiver;
bool adapterFault = false;  // the adapter failed (unplugged): every call fails until the close
uint64_t dropsReported = 0;
std::chrono::steady_clock::time_point lastDropReport;
std::string requiredSerial;

bool IsOpen(AdapterHandleType handle) { return adapter != nullptr && handle == adapter; }

// The status a call on `handle` starts with: kAdapterOk to go on.
AdapterStatus Check(AdapterHandleType handle) {
  if (!IsOpen(handle)) return kAdapterInvalidHandle;
  if (!adapterFault && receiver.Failed()) adapterFault = true;  // a receive transfer failed
  return adapterFault ? kAdapterIoError : kAdapterOk;
}

// The adapter did not do what it was asked (unplugged, or the USB stack
// failed): from now on every call fails, as on the vendor's driver.
AdapterStatus Fault() {
  adapterFault = true;
  return kAdapterIoError;
}

// Received bytes that found the receive buffer full: said on stderr and
// marked in the line trace, the first at once, later ones at most once a
// second (and all that are left at the close).
void ReportDrops(bool all) {
  const uint64_t dropped = receiver.Dropped();
  if (dropped == dropsReported) return;
  const auto now = std::chrono::steady_clock::now();
  if (!all && dropsReported != 0 && now - lastDropReport < kDropReportEvery) return;
  const auto fresh = static_cast<unsigned long long>(dropped - dropsReported);
  std::fprintf(stderr,
               "lormix: the adapter's receive buffer (%zu bytes) was full: %llu received byte(s) dropped "
               "(%llu since the adapter was opened)\n",
               kReceiveLimit, fresh, static_cast<unsigned long long>(dropped));
  char mark[128];
  std::snprintf(mark, sizeof mark, "receive-buffer-full dropped=%llu total=%llu", fresh,
                static_cast<unsigned long long>(dropped));
  TraceMark(mark);
  dropsReported = dropped;
  lastDropReport = now;
}

void CloseAdapter() {
  if (adapter == nullptr) return;
  ReportDrops(true);
  if (receiver.Stop()) {
    ftdi_usb_close(adapter);  // fails on an unplugged adapter; the context is freed all the same
    ftdi_free(adapter);
  } else {
    // libusb still holds a receive transfer: closing the handle under it
    // is not allowed. The handle (and the adapter's claim) is left behind.
    std::fprintf(stderr, "lormix: the adapter's USB receive transfers did not end; its handle is left open\n");
  }
  adapter = nullptr;
  adapterFault = false;
  dropsReported = 0;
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

// One look at the attached 0403:6001 devices, through a context of its own
// that an open keeps for the adapter it opens. `candidates`: the devices whose
// strings could be read, in the order of their serial numbers, so that "the
// first adapter" is the same on every run; `unreadable`: some device's strings
// could not be read (most often: no permission).
struct Survey {
  ftdi_context* context = nullptr;
  ftdi_device_list* list = nullptr;
  std::vector<Candidate> candidates;
  bool unreadable = false;
};

// Returns false when the USB stack cannot be asked; nothing is held then.
bool TakeSurvey(Survey* s) {
  s->context = ftdi_new();
  if (s->context == nullptr) return false;
  if (ftdi_usb_find_all(s->context, &s->list, kVendor, kProduct) < 0) {
    ftdi_free(s->context);
    s->context = nullptr;
    return false;
  }
  for (ftdi_device_list* entry = s->list; entry != nullptr; entry = entry->next) {
    Candidate c{entry->dev, {}, {}};
    if (ReadStrings(s->context, entry->dev, &c.description, &c.serial)) s->candidates.push_back(c);
    else s->unreadable = true;
  }
  std::stable_sort(s->candidates.begin(), s->candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.serial < b.serial; });
  return true;
}

// Frees the list, and the context unless an open adapter now owns it.
void EndSurvey(Survey* s) {
  ftdi_list_free(&s->list);
  if (s->context != adapter) ftdi_free(s->context);
  s->context = nullptr;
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

// What a requested stop leaves behind: the reset line released, closed.
void RawReleaseForStop() {
  if (adapter != nullptr) ftdi_setdtr(adapter, 0);
  CloseAdapter();
}

AdapterStatus RawListDevices(uint32_t* deviceCount) {
  *deviceCount = 0;
  ftdi_context* context = ftdi_new();
  if (context == nullptr) return kAdapterIoError;
  ftdi_device_list* list = nullptr;
  const int count = ftdi_usb_find_all(context, &list, kVendor, kProduct);
  ftdi_list_free(&list);
  ftdi_free(context);
  if (count < 0) return kAdapterIoError;
  *deviceCount = static_cast<uint32_t>(count);
  return kAdapterOk;
}

AdapterStatus RawOpenByDescription(const char* description, uint32_t selector,
                                                      AdapterHandleType* handle) {
  if (selector != kOpenByDescription || description == nullptr) return kAdapterInvalidParameter;
  if (adapter != nullptr) return kAdapterNotOpened;  // one adapter at a time, as the seam's callers use it
  Survey survey;
  if (!TakeSurvey(&survey)) return kAdapterIoError;
  ftdi_context* context = survey.context;
  // The first matching adapter that can be opened; one held elsewhere is
  // passed over untouched (its claim fails before anything is sent to it).
  // An adapter whose strings cannot be read is most often one we may not open.
  // First only adapters no system serial driver holds; only when none of
  // those can be had, the first one a driver holds is taken from it (its
  // /dev/ttyUSB* goes away), so a port someone may use as a terminal is the
  // last choice and, with a serial number required, only that one is touched.
  AdapterStatus status = survey.unreadable ? kAdapterNotOpened : kAdapterNotFound;
  for (const ftdi_module_detach_mode mode : {DONT_DETACH_SIO_MODULE, AUTO_DETACH_SIO_MODULE}) {
    context->module_detach_mode = mode;
    for (const Candidate& c : survey.candidates) {
      if (c.description != description || (!requiredSerial.empty() && c.serial != requiredSerial))
        continue;
      const bool bound = KernelDriverBound(c.device);
      if (bound != (mode == AUTO_DETACH_SIO_MODULE)) continue;
      const int opened = ftdi_usb_open_dev(context, c.device);
      if (opened == 0) {
        // Receiving starts now and goes on until the close.
        if (!receiver.Start(context->usb_ctx, context->usb_dev, static_cast<unsigned char>(context->out_ep),
                            static_cast<int>(context->max_packet_size), kReceiveLimit)) {
          ftdi_usb_close(context);
          status = kAdapterIoError;
          continue;
        }
        adapter = context;
        adapterSerial = c.serial;
        adapterDescription = c.description;
        adapterFault = false;
        dropsReported = 0;
        status = kAdapterOk;
        break;
      }
      // -5 claim refused (held), -8 no permission: a real adapter we may not use.
      status = (opened == -5 || opened == -8) ? kAdapterNotOpened : kAdapterIoError;
    }
    if (status == kAdapterOk) break;
  }
  EndSurvey(&survey);
  if (status != kAdapterOk) return status;
  *handle = adapter;
  return kAdapterOk;
}

AdapterStatus RawClose(AdapterHandleType handle) {
  if (!IsOpen(handle)) return kAdapterInvalidHandle;
  CloseAdapter();
  return kAdapterOk;
}

AdapterStatus RawSetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon,
                                               uint8_t xoff) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  int result;
  switch (flowControl) {
    case 0x0000: result = ftdi_setflowctrl(adapter, SIO_DISABLE_FLOW_CTRL); break;
    case 0x0100: result = ftdi_setflowctrl(adapter, SIO_RTS_CTS_HS); break;
    case 0x0200: result = ftdi_setflowctrl(adapter, SIO_DTR_DSR_HS); break;
    case 0x0400: result = ftdi_setflowctrl_xonxoff(adapter, xon, xoff); break;
    default: return kAdapterInvalidParameter;
  }
  return result == 0 ? kAdapterOk : kAdapterIoError;
}

AdapterStatus RawSetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength,
                                                       uint8_t stopBits, uint8_t parity) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  // The seam's codes: stop bits 0 = one, 2 = two; parity 0..4 = none, odd,
  // even, mark, space.
  ftdi_bits_type bits;
  if (wordLength == 8) bits = BITS_8;
  else if (wordLength == 7) bits = BITS_7;
  else return kAdapterInvalidParameter;
  ftdi_stopbits_type stop;
  if (stopBits == 0) stop = STOP_BIT_1;
  else if (stopBits == 2) stop = STOP_BIT_2;
  else return kAdapterInvalidParameter;
  static const ftdi_parity_type kParity[] = {NONE, ODD, EVEN, MARK, SPACE};
  if (parity > 4) return kAdapterInvalidParameter;
  return ftdi_set_line_property(adapter, bits, stop, kParity[parity]) == 0 ? kAdapterOk : kAdapterIoError;
}

AdapterStatus RawSetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  if (baudRate == 0 || baudRate > 3000000) return kAdapterInvalidParameter;
  const int result = ftdi_set_baudrate(adapter, static_cast<int>(baudRate));
  if (result == 0) return kAdapterOk;
  return result == -1 ? kAdapterInvalidParameter : kAdapterIoError;  // -1: no divisor near enough
}

AdapterStatus RawSetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  if (milliseconds < 1) return kAdapterInvalidParameter;
  return ftdi_set_latency_timer(adapter, milliseconds) == 0 ? kAdapterOk : kAdapterIoError;
}

AdapterStatus RawSetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable,
                                         uint8_t errorChar, uint8_t errorEnable) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  if (ftdi_set_event_char(adapter, eventChar, eventEnable != 0) != 0) return kAdapterIoError;
  if (ftdi_set_error_char(adapter, errorChar, errorEnable != 0) != 0) return kAdapterIoError;
  return kAdapterOk;
}

AdapterStatus RawGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                                              uint32_t* eventStatus) {
  *rxQueue = *txQueue = *eventStatus = 0;
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  ReportDrops(false);
  *rxQueue = static_cast<uint32_t>(receiver.Available());
  return kAdapterOk;
}

AdapterStatus RawRead(AdapterHandleType handle, void* buffer, uint32_t count,
                                         uint32_t* bytesRead) {
  *bytesRead = 0;
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  ReportDrops(false);
  // The buffer only grows between the status query and this read.
  const size_t available = receiver.Available();
  if (count > available) {
    // The vendor's read would block here until the bytes came, possibly for
    // ever; the seam's callers never ask for more than the status reported.
    std::fprintf(stderr, "lormix: adapter read of %u bytes with only %zu received: caller fault\n",
                 count, available);
    return kAdapterInvalidParameter;
  }
  *bytesRead = static_cast<uint32_t>(receiver.Take(static_cast<uint8_t*>(buffer), count));
  return kAdapterOk;
}

AdapterStatus RawWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                                          uint32_t* bytesWritten) {
  *bytesWritten = 0;
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  if (count == 0) return kAdapterOk;
  // As libftdi1's write (its endpoint, chunk size and time-out), waited for
  // on the receiver's thread: the transfer completes when the chip has taken
  // all but what its own buffer holds; the echo and replies arriving
  // meanwhile go to the receive buffer.
  const int written = receiver.Send(adapter->usb_dev, static_cast<unsigned char>(adapter->in_ep),
                                    static_cast<const uint8_t*>(buffer), static_cast<int>(count),
                                    static_cast<int>(adapter->writebuffer_chunksize),
                                    static_cast<unsigned>(adapter->usb_write_timeout));
  if (written < 0) return Fault();
  *bytesWritten = static_cast<uint32_t>(written);
  return static_cast<uint32_t>(written) == count ? kAdapterOk : Fault();
}

AdapterStatus RawGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType,
                                                  uint32_t* deviceId, char* serialNumber, char* description,
                                                  void* reserved) {
  (void)reserved;
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  // Ask the chip itself, so an unplugged adapter fails here.
  unsigned short modemStatus = 0;
  if (ftdi_poll_modem_status(adapter, &modemStatus) != 0) return Fault();
  if (deviceType != nullptr) *deviceType = kFt232rType;
  if (deviceId != nullptr) *deviceId = kFt232rId;
  // The buffers hold 260 bytes (adapter_ops.h): the whole serial number, so
  // that the record names this adapter and no other sharing its first bytes.
  if (serialNumber != nullptr) Copy(serialNumber, 260, adapterSerial);
  if (description != nullptr) Copy(description, 64, adapterDescription);
  return kAdapterOk;
}

// The device's reset input is active low and wired to the adapter's DTR# pin:
// asserting DTR drives the pin low and holds the device in reset.
AdapterStatus RawSetResetLine(AdapterHandleType handle) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  return ftdi_setdtr(adapter, 1) == 0 ? kAdapterOk : kAdapterIoError;
}

AdapterStatus RawClearResetLine(AdapterHandleType handle) {
  if (const AdapterStatus s = Check(handle); s != kAdapterOk) return s;
  return ftdi_setdtr(adapter, 0) == 0 ? kAdapterOk : kAdapterIoError;
}

// The "FT232R USB UART" adapters; with `askUse`, what holds each (a free one
// is claimed and released at once), an adapter gone meanwhile left out.
static bool ListAdapters(std::vector<AdapterEntry>* entries, bool askUse) {
  entries->clear();
  Survey survey;
  if (!TakeSurvey(&survey)) return false;
  for (const Candidate& c : survey.candidates) {
    if (c.description != kDescription) continue;
    AdapterEntry out{};
    Copy(out.description, sizeof out.description, c.description);
    Copy(out.serialNumber, sizeof out.serialNumber, c.serial);
    if (askUse && adapter != nullptr && c.serial == adapterSerial) {
      out.inUse = true;  // ours
    } else if (askUse) {
      const Use use = Probe(c.device);
      if (use == Use::kGone) continue;
      out.inUse = use != Use::kFree;
      out.serialPort = use == Use::kSerialPort;
    }
    entries->push_back(out);
  }
  EndSurvey(&survey);
  return true;
}

bool AdapterEnumerate(std::vector<AdapterEntry>* entries) { return ListAdapters(entries, true); }

bool AdapterListPresent(std::vector<AdapterEntry>* entries) { return ListAdapters(entries, false); }

void AdapterRequireSerial(const char* serialNumber) {
  requiredSerial = serialNumber != nullptr ? serialNumber : "";
}

