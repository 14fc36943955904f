#include "tests/usb/usb_ft232r.h"

// <sys/ioctl.h> before the usbdevfs header: it uses the ioctl number macros.
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <umockdev.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/scenarios.h"
#include "sim/tq410.h"

namespace usbemu {

namespace {

using sim::Nanos;

constexpr size_t kPacket = 64;           // bulk IN packet: two status bytes, 62 data bytes
constexpr size_t kChipTxBuffer = 256;    // the chip takes this much ahead of the line
constexpr size_t kChipRxBuffer = 256;    // received bytes the chip can hold for the host
constexpr uint8_t kModemStatus[2] = {0x01, 0x60};

// The line's time: the real clock. Waiting is the caller's business (a
// transfer completes later), so WaitUntil never blocks the handler.
struct RealClock final : sim::Clock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Nanos Now() override {
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
  }
  void WaitUntil(Nanos t) override { (void)t; }
};

enum class Kind { kControl, kBulkOut, kBulkIn };

struct Urb {
  UMockdevIoctlClient* client;
  UMockdevIoctlData* urb;     // the caller's struct, resolved; one reference held
  UMockdevIoctlData* buffer;  // its data buffer, resolved; one reference held
  Kind kind;
  Nanos due = 0;              // control and OUT: when it completes
  bool done = false;          // status and data are final
  int status = 0;
  std::vector<uint8_t> reply;  // control IN data
};

struct Adapter {
  size_t number = 0;  // bus number, from 1
  std::string serial, syspath, devnode;
  sim::World world;
  sim::Scenario* scenario = nullptr;
  std::unique_ptr<sim::Tq410> foreign;  // the "no-image" device
  UMockdevIoctlBase* handler = nullptr;
  bool usbGone = false;      // unplugged at the USB side
  bool removalDue = false;   // the testbed still shows the device
  bool plugDue = false;      // the scenario put the adapter back; the testbed does not show it yet
  bool kernelDriver = true;  // ftdi_sio bound until someone detaches it
  UMockdevIoctlClient* owner = nullptr;
  void* worldHandle = nullptr;
  Nanos lastInPacket = 0;
  Nanos lastAdvance = 0;
  std::vector<Urb> urbs;
  AdapterState counters;
};

struct Emulation {
  RealClock clock;
  UMockdevTestbed* testbed = nullptr;
  std::vector<std::unique_ptr<Adapter>> adapters;
  std::thread ticker;  // keeps the worlds on time between requests
  bool stopping = false;
};

std::mutex lock;
Emulation* emulation = nullptr;

void Release(Urb& u) {
  umockdev_ioctl_data_unref(u.buffer);
  umockdev_ioctl_data_unref(u.urb);
}

// Brings the adapter's world up to now and keeps what the chip would keep:
// bytes beyond its receive buffer are lost while the host is not reading. With
// a read pending the host is listening, and a backlog means only that this
// emulation (or the machine) was slow to run: nothing is lost then.
// The emulation itself may be starved of the CPU on a loaded machine: a world
// that was not brought up to date for this long is caught up without loss.
constexpr Nanos kStarved = 10 * sim::kMs;

void Advance(Adapter& a) {
  const bool listening = std::any_of(a.urbs.begin(), a.urbs.end(), [](const Urb& u) {
    return u.kind == Kind::kBulkIn && !u.done;
  });
  const Nanos now = a.world.Now();
  const bool starved = now - a.lastAdvance > kStarved;
  if (starved) ++a.counters.starvedCatchUps;
  a.lastAdvance = now;
  a.world.Advance();
  if (a.scenario != nullptr) sim::TickScenario(*a.scenario, a.world);
  auto& queue = a.world.hostQueue;
  if (!listening && !starved && queue.size() > kChipRxBuffer) {
    a.counters.overrunBytes += queue.size() - kChipRxBuffer;
    a.counters.firstOverrun = std::min(a.counters.firstOverrun, a.world.Now());
    queue.resize(kChipRxBuffer);  // later bytes found the buffer full
  }
  if (!a.world.present && !a.usbGone) {
    // The scenario pulled the adapter out.
    a.usbGone = true;
    a.removalDue = true;
  } else if (a.world.present && a.usbGone && !a.removalDue && a.handler != nullptr) {
    a.plugDue = true;  // and put it back
  }
  if (a.usbGone) {
    a.owner = nullptr;  // nobody holds a device that is gone
    for (Urb& u : a.urbs)
      if (!u.done) u.done = true, u.status = -ENODEV, u.reply.clear();
  }
}

// Each byte one UTF-16 unit; a descriptor holds at most 126 of them.
std::string StringDescriptor(const std::string& text) {
  const size_t units = std::min<size_t>(text.size(), 126);
  std::string d;
  d.push_back(static_cast<char>(2 + 2 * units));
  d.push_back(3);
  for (size_t i = 0; i < units; ++i) d.push_back(text[i]), d.push_back(0);
  return d;
}

// An attribute value for umockdev's description, which unescapes it: any
// byte but printable ASCII as an octal escape, so no serial can end its line.
std::string AttributeValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      out += c;
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", u);
      out += octal;
    }
  }
  return out;
}

// 24 MHz over the FT232R's divisor in eighths.
uint32_t DecodeBaud(uint16_t value, uint16_t index) {
  static const uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const uint32_t encoded = value | (static_cast<uint32_t>(index & 1) << 16);
  const uint32_t whole = encoded & 0x3FFF;
  const uint32_t eighths = whole * 8 + kEighths[encoded >> 14];
  if (whole == 0 && eighths == 0) return 3000000;
  if (whole == 1 && eighths == 8) return 2000000;
  return (24000000 + eighths / 2) / eighths;
}

// A control transfer, answered at once. Returns the URB status (0 or -EPIPE,
// a stall) and fills `reply` for IN requests.
int Control(Adapter& a, const uint8_t* setup, std::vector<uint8_t>& reply) {
  const uint8_t type = setup[0], request = setup[1];
  const uint16_t value = setup[2] | setup[3] << 8, index = setup[4] | setup[5] << 8,
                 length = setup[6] | setup[7] << 8;
  sim::World& w = a.world;
  void* h = a.worldHandle;
  auto ok = [](uint32_t status) { return status == kAdapterOk ? 0 : -EPIPE; };
  if (type == 0x80 && request == 0x06) {  // GET_DESCRIPTOR (strings; the rest comes from sysfs)
    std::string d;
    if (value >> 8 == 3) {
      switch (value & 0xFF) {
        case 0: d = std::string("\x04\x03\x09\x04", 4); break;
        case 1: d = StringDescriptor("FTDI"); break;
        case 2: d = StringDescriptor(w.description); break;
        case 3: d = StringDescriptor(a.serial); break;
        default: return -EPIPE;
      }
    } else {
      return -EPIPE;
    }
    reply.assign(d.begin(), d.begin() + std::min<size_t>(d.size(), length));
    return 0;
  }
  if (type == 0x40) {
    switch (request) {
      case 0x00:  // reset; 1 and 2 purge the receive and transmit buffers
        if (value == 0) ++a.counters.resets;
        if (value == 1) w.hostQueue.clear(), w.chipBuffer.clear(), w.chipFlushAt = sim::kNever;
        return 0;
      case 0x01:  // modem control: DTR in bit 0, changed when bit 8 is set
        if (value & 0x0100) return ok(w.SetResetLine(h, (value & 1) != 0));
        return 0;
      case 0x02:  // flow control in the high byte of the index
        return ok(w.SetFlowControl(h, index & 0xFF00, value & 0xFF, value >> 8));
      case 0x03:
        return ok(w.SetBaudRate(h, DecodeBaud(value, index)));
      case 0x04:  // data bits, parity (bits 8-10), stop bits (bits 11-13)
        return ok(w.SetDataCharacteristics(h, value & 0xFF, (value >> 11) & 7, (value >> 8) & 7));
      case 0x06:
        return ok(w.SetChars(h, value & 0xFF, (value >> 8) & 1, w.settings.errorChar,
                             w.settings.errorEnable));
      case 0x07:
        return ok(w.SetChars(h, w.settings.eventChar, w.settings.eventEnable, value & 0xFF,
                             (value >> 8) & 1));
      case 0x09:
        return ok(w.SetLatencyTimer(h, value & 0xFF));
      case 0x0B:  // bit mode: not used on this line, taken
        return 0;
      default:
        return -EPIPE;
    }
  }
  if (type == 0xC0) {
    switch (request) {
      case 0x05:  // modem status
        reply.assign(kModemStatus, kModemStatus + std::min<size_t>(2, length));
        return 0;
      case 0x0A:  // latency timer
        if (length >= 1) reply.assign(1, w.settings.latencyMs);
        return 0;
      default:
        return -EPIPE;
    }
  }
  return -EPIPE;
}

// Fills a bulk IN transfer if the chip has something to send: queued bytes in
// 64-byte packets, or, once the latency timer has run out with nothing
// queued, a packet of the two status bytes alone.
bool FillIn(Adapter& a, Urb& u, Nanos now) {
  auto& queue = a.world.hostQueue;
  uint8_t* out = u.buffer->data;
  const size_t room = static_cast<size_t>(u.buffer->data_len);
  size_t length = 0;
  if (!queue.empty()) {
    while (!queue.empty() && length + 2 < room) {
      out[length++] = kModemStatus[0];
      out[length++] = kModemStatus[1];
      const size_t n = std::min({kPacket - 2, queue.size(), room - length});
      for (size_t i = 0; i < n; ++i) {
        out[length++] = queue.front();
        queue.pop_front();
      }
      ++a.counters.dataPackets;
      if (n < kPacket - 2) break;  // a short packet ends the transfer
    }
  } else {
    const uint8_t latency = std::max<uint8_t>(a.world.settings.latencyMs, 1);
    if (now < a.lastInPacket + latency * sim::kMs || room < 2) return false;
    out[length++] = kModemStatus[0];
    out[length++] = kModemStatus[1];
    ++a.counters.statusPackets;
  }
  a.lastInPacket = now;
  u.done = true;
  u.status = 0;
  reinterpret_cast<usbdevfs_urb*>(u.urb->data)->actual_length = static_cast<int>(length);
  return true;
}

// When something may next change for this client's transfers.
Nanos NextEvent(const Adapter& a, UMockdevIoctlClient* client) {
  Nanos next = sim::kNever;
  const sim::World& w = a.world;
  for (const Urb& u : a.urbs) {
    if (u.client != client) continue;
    if (u.kind == Kind::kBulkIn) {
      next = std::min(next, a.lastInPacket + std::max<uint8_t>(w.settings.latencyMs, 1) * sim::kMs);
      if (!w.timers.empty()) next = std::min(next, w.timers.begin()->first);
      if (!w.toDevice.empty()) next = std::min(next, w.toDevice.front().t);
      if (!w.toHost.empty()) next = std::min(next, w.toHost.front().t);
      next = std::min(next, w.chipFlushAt);
    } else {
      next = std::min(next, u.due);
    }
  }
  return next;
}

// Hands back the first finished transfer of `client`, if any.
bool Reap(Adapter& a, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const Nanos now = a.world.Now();
  for (size_t i = 0; i < a.urbs.size(); ++i) {
    Urb& u = a.urbs[i];
    if (u.client != client) continue;
    if (!u.done) {
      if (u.kind == Kind::kBulkIn) {
        if (!FillIn(a, u, now)) continue;
      } else if (u.due <= now) {
        u.done = true;
      } else {
        continue;
      }
      if (u.kind == Kind::kBulkOut)
        a.counters.unsentAtLastWriteDone = static_cast<int64_t>(a.world.toDevice.size());
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    urb->status = u.status;
    if (u.status != 0) {
      urb->actual_length = 0;
    } else if (u.kind == Kind::kControl) {
      std::memcpy(u.buffer->data + 8, u.reply.data(), u.reply.size());
      urb->actual_length = static_cast<int>(u.reply.size());
    } else if (u.kind == Kind::kBulkOut) {
      urb->actual_length = urb->buffer_length;
    }
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (pointer != nullptr) {
      umockdev_ioctl_data_set_ptr(pointer, 0, u.urb);
      umockdev_ioctl_data_unref(pointer);
    }
    Release(u);
    a.urbs.erase(a.urbs.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// Takes a transfer. Returns 0 or a positive errno.
int Submit(Adapter& a, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urbData == nullptr) return EFAULT;
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
      urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
  if (buffer == nullptr) {
    umockdev_ioctl_data_unref(urbData);
    return EFAULT;
  }
  Urb u{client, urbData, buffer, Kind::kControl, 0, false, 0, {}};
  const Nanos now = a.world.Now();
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
    u.status = Control(a, buffer->data, u.reply);
    const size_t room = static_cast<size_t>(urb->buffer_length) - 8;
    if (u.reply.size() > room) u.reply.resize(room);
    u.due = now;
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x02) {
    u.kind = Kind::kBulkOut;
    if (a.owner != client) {
      Release(u);
      return EBUSY;  // the interface is not this file's
    }
    uint32_t written = 0;
    a.world.Write(a.worldHandle, buffer->data, static_cast<uint32_t>(urb->buffer_length), &written);
    const auto& line = a.world.toDevice;
    // Complete once the chip's own buffer can hold what is still unsent.
    u.due = line.size() > kChipTxBuffer ? line[line.size() - kChipTxBuffer - 1].t : now;
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x81) {
    u.kind = Kind::kBulkIn;
    if (a.owner != client) {
      Release(u);
      return EBUSY;
    }
  } else {
    Release(u);
    return EINVAL;
  }
  a.urbs.push_back(u);
  return 0;
}

void Forget(Adapter& a, UMockdevIoctlClient* client) {
  for (auto it = a.urbs.begin(); it != a.urbs.end();) {
    if (it->client == client) {
      Release(*it);
      it = a.urbs.erase(it);
    } else {
      ++it;
    }
  }
  if (a.owner == client) {
    a.owner = nullptr;
    a.world.Close(a.worldHandle);
    a.worldHandle = nullptr;
  }
}

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data) {
  (void)base;
  static thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, 1UL);  // the waits below are fractions of a millisecond
    slackSet = true;
  }
  auto& a = *static_cast<Adapter*>(data);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::unique_lock<std::mutex> hold(lock);
  Advance(a);
  auto complete = [&](long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
  };
  const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
  if (a.usbGone && !reap) return complete(-1, ENODEV);

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // A client that went away (a worker ended mid-call) has no memory to
      // resolve: the call fails instead of taking the emulation down.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      if (d == nullptr) return complete(-1, EFAULT);
      *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                              USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_data_unref(d);
      return complete(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      if (d == nullptr) return complete(-1, EFAULT);
      auto* info = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      const char* driver = a.owner != nullptr ? "usbfs" : a.kernelDriver ? "ftdi_sio" : nullptr;
      if (driver != nullptr) std::snprintf(info->driver, sizeof info->driver, "%s", driver);
      umockdev_ioctl_data_unref(d);
      return driver != nullptr ? complete(0, 0) : complete(-1, ENODATA);
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      if (d == nullptr) return complete(-1, EFAULT);
      const int code = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ioctl_code;
      umockdev_ioctl_data_unref(d);
      if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!a.kernelDriver || a.owner != nullptr) return complete(-1, ENODATA);
        a.kernelDriver = false;
        ++a.counters.detaches;
        return complete(0, 0);
      }
      if (code == static_cast<int>(USBDEVFS_CONNECT)) {
        if (a.owner == nullptr) a.kernelDriver = true;
        return complete(0, 0);
      }
      return complete(-1, ENOTTY);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      if (a.owner == client) return complete(0, 0);
      if (a.owner != nullptr || a.kernelDriver) return complete(-1, EBUSY);
      if (a.world.OpenByDescription(a.world.description.c_str(), 2, &a.worldHandle) != kAdapterOk)
        return complete(-1, EBUSY);
      a.owner = client;
      ++a.counters.claims;
      return complete(0, 0);
    }
    case USBDEVFS_RELEASEINTERFACE:
      if (a.owner != client) return complete(-1, EINVAL);
      a.owner = nullptr;
      a.world.Close(a.worldHandle);
      a.worldHandle = nullptr;
      return complete(0, 0);
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      return complete(0, 0);
    case USBDEVFS_SUBMITURB: {
      const int error = Submit(a, client, arg);
      return error == 0 ? complete(0, 0) : complete(-1, error);
    }
    case USBDEVFS_DISCARDURB: {
      const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
      for (Urb& u : a.urbs) {
        if (u.client != client || u.urb->client_addr != address) continue;
        if (!u.done) u.done = true, u.status = -ENOENT, u.reply.clear();
        return complete(0, 0);
      }
      return complete(-1, EINVAL);
    }
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB: {
      if (Reap(a, client, arg)) return complete(0, 0);
      // The device file is a plain file, so the caller's poll() never waits:
      // wait here a little, up to the next thing due, rather than let it spin.
      const Nanos now = a.world.Now();
      const Nanos next = NextEvent(a, client);
      if (next != sim::kNever && next > now) {
        const Nanos wait = std::min<Nanos>(next - now, sim::kMs);
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        hold.lock();
        Advance(a);
        if (Reap(a, client, arg)) return complete(0, 0);
      }
      return complete(-1, a.usbGone && NextEvent(a, client) == sim::kNever ? ENODEV : EAGAIN);
    }
    default:
      return FALSE;
  }
}

void ClientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data) {
  (void)base;
  std::lock_guard<std::mutex> hold(lock);
  Forget(*static_cast<Adapter*>(data), client);
}

std::string Description(const Adapter& a) {
  char busnum[8];
  std::snprintf(busnum, sizeof busnum, "%03zu", a.number);
  std::string s;
  s += "P: /devices/usb" + std::to_string(a.number) + "\n";
  s += "N: bus/usb/" + std::string(busnum) + "/001\n";
  s += "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n";
  s += "E: BUSNUM=" + std::string(busnum) + "\nE: DEVNUM=001\n";
  s += "E: DEVNAME=/dev/bus/usb/" + std::string(busnum) + "/001\n";
  s += "E: PRODUCT=403/6001/600\n";
  s += "A: bConfigurationValue=1\\n\n";
  s += "A: busnum=" + std::to_string(a.number) + "\\n\n";
  s += "A: devnum=1\\n\n";
  s += "A: speed=12\\n\n";
  s += "A: idVendor=0403\\n\nA: idProduct=6001\\n\nA: bcdDevice=0600\\n\n";
  s += "A: manufacturer=FTDI\\n\nA: product=" + AttributeValue(a.world.description) + "\\n\n";
  s += "A: serial=" + AttributeValue(a.serial) + "\\n\n";
  // The device node's major:minor, so that removing the device removes it.
  s += "A: dev=189:" + std::to_string((a.number - 1) * 128) + "\\n\n";
  // Device descriptor (FT232R: bcdDevice 6.00, strings 1 2 3) and the one
  // configuration: vendor interface, bulk IN 0x81 and OUT 0x02 of 64 bytes.
  s += "H: descriptors=120100020000000803040160000601020301"
       "09022000010100A02D"
       "0904000002FFFFFF02"
       "0705810240000007050202400000\n";
  return s;
}

}  // namespace

bool UnderPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload.so") != nullptr;
}

void RunUnderPreload(char** argv) {
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
    preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
}

bool Start(const std::vector<AdapterSpec>& specs, std::string* error) {
  auto e = std::make_unique<Emulation>();
  for (size_t i = 0; i < specs.size(); ++i) {
    auto a = std::make_unique<Adapter>();
    a->number = i + 1;
    a->serial = specs[i].serial;
    a->syspath = "/sys/devices/usb" + std::to_string(a->number);
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03zu/001", a->number);
    a->devnode = node;
    a->world.Reset(&e->clock);
    a->world.serialNumber = specs[i].serial;
    a->world.description = specs[i].description;
    a->counters.serial = specs[i].serial;
    a->kernelDriver = specs[i].serialDriver;
    if (specs[i].peer != nullptr) {
      a->world.peer = specs[i].peer;
      a->world.echo = specs[i].echo;
    } else if (specs[i].scenario == kNoImageScenario) {
      // A TQ410 of a hardware variant the release carries no image for.
      a->foreign = std::make_unique<sim::Tq410>();
      a->foreign->identity.codeH = 0x0A2F;
      a->foreign->keepFrames = false;
      a->foreign->Attach(a->world);
    } else {
      a->scenario = sim::StartScenario(specs[i].scenario.c_str(), a->world);
      if (a->scenario == nullptr) {
        *error = "unknown scenario \"" + specs[i].scenario + "\"";
        return false;
      }
      if (specs[i].unitIdB >= 0) sim::SetScenarioUnitId(*a->scenario, static_cast<uint16_t>(specs[i].unitIdB));
      // A scenario whose adapter starts unplugged has no device to show.
      if (!a->world.present) a->usbGone = true;
    }
    e->adapters.push_back(std::move(a));
  }
  e->testbed = umockdev_testbed_new();
  for (auto& a : e->adapters) {
    if (a->usbGone) continue;
    a->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(a->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), a.get());
    g_signal_connect(a->handler, "client-vanished", G_CALLBACK(ClientVanished), a.get());
    GError* failure = nullptr;
    // The handler first: the device must answer as soon as its "add" is seen.
    if (!umockdev_testbed_attach_ioctl(e->testbed, a->devnode.c_str(), a->handler, &failure) ||
        !umockdev_testbed_add_from_string(e->testbed, Description(*a).c_str(), &failure)) {
      *error = failure != nullptr ? failure->message : "testbed refused the device";
      if (failure != nullptr) g_error_free(failure);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    emulation = e.release();
  }
  emulation->ticker = std::thread([] {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (emulation == nullptr || emulation->stopping) return;
      }
      Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  return true;
}

void Stop() {
  Emulation* e;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr) return;
    emulation->stopping = true;
  }
  emulation->ticker.join();
  {
    std::lock_guard<std::mutex> hold(lock);
    e = emulation;
    emulation = nullptr;
  }
  for (auto& a : e->adapters)
    if (a->handler != nullptr) umockdev_testbed_detach_ioctl(e->testbed, a->devnode.c_str(), nullptr);
  g_object_unref(e->testbed);
  for (auto& a : e->adapters) {
    for (Urb& u : a->urbs) Release(u);
    a->urbs.clear();
    if (a->handler != nullptr) g_object_unref(a->handler);
    // The scenarios stay: sim::EndScenario would only detach what is freed here.
  }
  delete e;
}

namespace {

std::mutex testbedLock;  // the ticker and a test's own Unplug may remove at once

void AddDevices(const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) return;
  std::lock_guard<std::mutex> hold(testbedLock);
  if (emulation == nullptr) return;
  for (const std::string& d : descriptions)
    umockdev_testbed_add_from_string(emulation->testbed, d.c_str(), nullptr);
}

void RemoveDevices(const std::vector<std::string>& syspaths) {
  if (syspaths.empty()) return;
  std::lock_guard<std::mutex> hold(testbedLock);
  if (emulation == nullptr) return;
  for (const std::string& path : syspaths) {
    umockdev_testbed_uevent(emulation->testbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(emulation->testbed, path.c_str());
  }
}

}  // namespace

void Unplug(size_t index) {
  std::vector<std::string> removals;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr || index >= emulation->adapters.size()) return;
    Adapter& a = *emulation->adapters[index];
    if (a.usbGone && !a.removalDue) return;
    a.world.Unplug();
    Advance(a);
    a.removalDue = false;
    removals.push_back(a.syspath);
  }
  RemoveDevices(removals);
}

namespace {

// A device put back is a fresh one: the kernel driver bound, nobody holding
// it, nothing queued.
void PlugBack(Adapter& a, std::vector<std::string>& additions) {
  a.plugDue = false;
  a.usbGone = false;
  a.kernelDriver = true;
  a.owner = nullptr;
  a.world.Plug();
  additions.push_back(Description(a));
}

}  // namespace

void Poll() {
  std::vector<std::string> removals, additions;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr) return;
    for (auto& a : emulation->adapters) {
      Advance(*a);
      if (a->removalDue) {
        a->removalDue = false;
        removals.push_back(a->syspath);
      }
      if (a->plugDue) PlugBack(*a, additions);
    }
  }
  RemoveDevices(removals);
  AddDevices(additions);
}

void Replug(size_t index) {
  std::vector<std::string> additions;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr || index >= emulation->adapters.size()) return;
    Adapter& a = *emulation->adapters[index];
    if (!a.usbGone || a.removalDue || a.handler == nullptr) return;
    PlugBack(a, additions);
  }
  AddDevices(additions);
}

size_t AdapterCount() {
  std::lock_guard<std::mutex> hold(lock);
  return emulation == nullptr ? 0 : emulation->adapters.size();
}

AdapterState State(size_t index) {
  std::lock_guard<std::mutex> hold(lock);
  if (emulation == nullptr || index >= emulation->adapters.size()) return {};
  const Adapter& a = *emulation->adapters[index];
  AdapterState s = a.counters;
  s.pluggedIn = !a.usbGone;
  s.claimed = a.owner != nullptr;
  s.serialDriver = a.kernelDriver && a.owner == nullptr;
  s.resetLineAsserted = a.world.resetAsserted;
  s.resetHistory = a.world.resetHistory;
  s.settings = a.world.settings;
  s.bytesToDevice = a.world.stats.bytesToDevice;
  s.bytesToHost = a.world.stats.bytesToHost;
  if (a.scenario != nullptr) s.devices = sim::DescribeDevices(*a.scenario);
  if (a.foreign != nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "device 1 TQ410_?? codeH=%04X codeS=%04X commits=%zu blocks=%llu",
                  a.foreign->identity.codeH, a.foreign->identity.codeS, a.foreign->commits.size(),
                  static_cast<unsigned long long>(a.foreign->counters.blocksAccepted));
    s.devices.push_back(text);
  }
  return s;
}

std::vector<std::string> Describe() {
  std::vector<std::string> lines;
  for (size_t i = 0; i < AdapterCount(); ++i) {
    const AdapterState s = State(i);
    char text[400];
    std::snprintf(text, sizeof text,
                  "adapter %zu serial=%s %s %s claims=%d driver=%s detaches=%d reset-line=%s dtr-changes=%zu baud=%u latency=%u "
                  "event-char=%02X%s bytes-out=%llu bytes-in=%llu overrun=%llu late=%llu",
                  i + 1, s.serial.c_str(), s.pluggedIn ? "plugged-in" : "unplugged",
                  s.claimed ? "open" : "closed", s.claims, s.serialDriver ? "ftdi_sio" : "none", s.detaches,
                  s.resetLineAsserted ? "asserted" : "released",
                  s.resetHistory.size(), s.settings.baudRate, s.settings.latencyMs,
                  s.settings.eventChar, s.settings.eventEnable ? "-on" : "-off",
                  static_cast<unsigned long long>(s.bytesToDevice),
                  static_cast<unsigned long long>(s.bytesToHost),
                  static_cast<unsigned long long>(s.overrunBytes),
                  static_cast<unsigned long long>(s.starvedCatchUps));
    lines.push_back(text);
    for (const std::string& d : s.devices) lines.push_back("adapter " + std::to_string(i + 1) + " " + d);
  }
  return lines;
}

}  // namespace usbemu
