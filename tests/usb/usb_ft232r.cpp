#include "tests/usb/usb_ft232r.h"

// <sys/ioctl.h> before the usbdevfs header: it uses the ioctl number macros.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <umockdev.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "link/frame_exchange.h"
#include "sim/scenarios.h"
#include "sim/tq410.h"
#include "update/programming.h"

namespace usbemu {

namespace {

using sim::Nanos;

constexpr size_t kPacket = 64;           // bulk IN packet: two status bytes, 62 data bytes
constexpr size_t kChipTxBuffer = 256;    // the chip takes this much ahead of the line
constexpr size_t kChipRxBuffer = 256;    // received bytes the chip can hold for the host
constexpr uint8_t kModemStatus[2] = {0x01, 0x60};
constexpr size_t kChipPacketData = kPacket - 2;

// The device file tells the caller's poll() when a transfer has finished,
// as usbdevfs does (libusb waits for POLLOUT on it): it is a FIFO that the
// emulation keeps full ("not writable") while no transfer is finished and
// frees a page of while one is (see Readiness). Should the FIFO not be
// made, the file is umockdev's plain file, always "ready": a reap with
// nothing to hand back is then held at most this long before it is answered
// EAGAIN, standing in for the poll() sleep (the caller's other threads wait
// for it on the same file: umockdev's client side sends one request at a
// time per file).
constexpr sim::Nanos kDefaultReapHold = sim::kMs;
constexpr size_t kPipePage = 4096;
// The emulation runs this much nicer (higher priority) than the command it
// serves when the system allows (root): under load only the host side may
// be starved.
constexpr int kEmulationNiceBoost = 10;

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

struct Adapter;

// One open device file: the connection umockdev's preload library in the
// caller makes for it, served on a thread of its own (Serve). A request is
// three words (what, and two arguments); while the caller waits in ioctl()
// its memory is read and written through the same connection.
struct Client {
  int fd = -1;
  Adapter* adapter = nullptr;
  std::thread thread;
  bool ended = false;  // its thread has returned (joined later)
  pid_t pid = 0;       // the process that opened the file (for the call trace)
};

struct Urb {
  Client* client = nullptr;
  uint64_t address = 0;  // the caller's usbdevfs_urb
  // The caller's usbdevfs_urb as submitted; status and length as handed back.
  alignas(usbdevfs_urb) std::array<uint8_t, sizeof(usbdevfs_urb)> raw{};
  usbdevfs_urb& head() { return *reinterpret_cast<usbdevfs_urb*>(raw.data()); }
  std::vector<uint8_t> data;  // control: the setup packet; OUT: the bytes; IN: what the chip sent
  Kind kind = Kind::kControl;
  Nanos due = 0;         // control and OUT: when it completes
  bool done = false;     // status and data are final
  int status = 0;
  std::vector<uint8_t> reply;  // control IN data
  size_t actual = 0;     // IN: bytes filled
};

struct Adapter {
  size_t number = 0;  // bus number, from 1
  std::string serial, syspath, devnode;
  sim::World world;
  sim::Scenario* scenario = nullptr;
  std::unique_ptr<sim::Tq410> foreign;  // the "no-image" device
  int listener = -1;         // the device file's request socket, -1: no device was made
  bool usbGone = false;      // unplugged at the USB side
  bool removalDue = false;   // the testbed still shows the device
  bool plugDue = false;      // the scenario put the adapter back; the testbed does not show it yet
  bool kernelDriver = true;  // ftdi_sio bound until someone detaches it
  Client* owner = nullptr;
  void* worldHandle = nullptr;
  Nanos lastInPacket = 0;
  Nanos lastAdvance = 0;
  std::deque<std::pair<Nanos, Nanos>> stalls;  // starved catch-ups: from, to (the latest kMaxStalls)
  std::vector<Urb> urbs;
  int fifo = -1;           // the device file's FIFO (both ends), -1: a plain file
  bool readable = false;   // a page of the FIFO is free: poll() says POLLOUT
  AdapterState counters;
};

struct Emulation {
  RealClock clock;
  UMockdevTestbed* testbed = nullptr;
  std::string root;  // the testbed's directory
  std::vector<std::unique_ptr<Adapter>> adapters;
  std::thread ticker;    // keeps the worlds on time between requests
  std::thread acceptor;  // takes the callers' connections
  int wake[2] = {-1, -1};  // ends the acceptor
  bool stopping = false;
};

std::mutex lock;
Emulation* emulation = nullptr;
std::condition_variable tickerWake;  // a transfer may finish sooner: the ticker looks again
std::condition_variable settled;     // the ticker has brought the worlds up to date
Nanos reapHold = kDefaultReapHold;
FILE* callTrace = nullptr;  // LORMIX_USB_EMU_CALLS: who opens, claims, releases what
Priority priority;  // of the last Start

std::mutex clientsLock;
std::vector<std::unique_ptr<Client>> clients;

bool FillIn(Adapter& a, Urb& u, Nanos now);

// The chip's packets into the queued bulk IN transfers, in their order
// (control and bulk OUT ones complete in CompleteDueTransfers). True while
// an IN transfer is still waiting for the chip (the host is listening).
bool Settle(Adapter& a, Nanos now) {
  bool listening = false;
  if (a.usbGone) return false;
  for (Urb& u : a.urbs)
    if (!u.done && u.kind == Kind::kBulkIn && !listening && !FillIn(a, u, now))
      listening = true;  // this one waits for the chip
  return listening;
}

// The device file's readiness, as usbdevfs gives it: POLLOUT while a
// transfer is finished and not yet reaped, or once the device is gone.
void Readiness(Adapter& a) {
  if (a.fifo < 0) return;
  const bool ready = a.usbGone || std::any_of(a.urbs.begin(), a.urbs.end(), [](const Urb& u) { return u.done; });
  if (ready == a.readable) return;
  char page[kPipePage] = {};
  const ssize_t n = ready ? read(a.fifo, page, sizeof page) : write(a.fifo, page, sizeof page);
  if (n == static_cast<ssize_t>(sizeof page)) a.readable = ready;
}

// Makes the device file at `path` a FIFO that only this emulation writes and
// reads, kept full: nothing to reap. Replaces umockdev's plain file in one
// rename. False when it cannot (the plain file then stays).
bool MakeDeviceFifo(Adapter& a, const std::string& path) {
  const std::string fresh = path + ".fifo";
  unlink(fresh.c_str());
  if (mkfifo(fresh.c_str(), 0666) != 0) return false;
  const int fd = open(fresh.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    unlink(fresh.c_str());
    return false;
  }
  char page[kPipePage] = {};
  while (write(fd, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    close(fd);
    unlink(fresh.c_str());
    return false;
  }
  if (a.fifo >= 0) close(a.fifo);
  a.fifo = fd;
  a.readable = false;
  return true;
}

void DropDeviceFifo(Adapter& a) {
  if (a.fifo >= 0) close(a.fifo);
  a.fifo = -1;
  a.readable = false;
}

// Brings the adapter's world up to now and does what the chip and the host
// controller do meanwhile: the chip's packets go into the bulk IN transfers
// the host has queued, in their order, as soon as the chip sends them (a
// transfer completes then, whether or not its owner runs to reap it); control
// and bulk OUT transfers complete when due. Bytes beyond the chip's receive
// buffer are lost while no IN transfer is queued: the host was not listening.
// The emulation itself may be starved of the CPU on a loaded machine: a world
// that was not brought up to date for this long is caught up without loss
// (counted as "late"); the emulation runs at a higher priority than the
// command it serves so that this stays rare.
constexpr Nanos kStarved = 10 * sim::kMs;
constexpr size_t kMaxStalls = 4096;

// The control and bulk OUT transfers due by `now`, in their order, each with
// the world brought up to its own time first: what a write leaves unsent is
// what the chip held when it completed, not when a late catch-up got to it.
void CompleteDueTransfers(Adapter& a, Nanos now) {
  if (a.usbGone) return;
  for (;;) {
    Urb* next = nullptr;
    for (Urb& u : a.urbs)
      if (!u.done && u.kind != Kind::kBulkIn && u.due <= now && (next == nullptr || u.due < next->due)) next = &u;
    if (next == nullptr) return;
    a.world.AdvanceTo(next->due);
    next->done = true;
    if (next->kind == Kind::kBulkOut)
      a.counters.unsentAtLastWriteDone = static_cast<int64_t>(a.world.toDevice.size());
  }
}

void Advance(Adapter& a) {
  const Nanos now = a.world.Now();
  const bool starved = now - a.lastAdvance > kStarved;
  if (starved) {
    ++a.counters.starvedCatchUps;
    if (a.stalls.size() == kMaxStalls) a.stalls.pop_front();
    a.stalls.emplace_back(a.lastAdvance, now);
  }
  a.lastAdvance = now;
  CompleteDueTransfers(a, now);
  a.world.Advance();
  if (a.scenario != nullptr) sim::TickScenario(*a.scenario, a.world);
  const bool listening = Settle(a, now);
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
  } else if (a.world.present && a.usbGone && !a.removalDue && a.listener >= 0) {
    a.plugDue = true;  // and put it back
  }
  if (a.usbGone) {
    a.owner = nullptr;  // nobody holds a device that is gone
    for (Urb& u : a.urbs)
      if (!u.done) u.done = true, u.status = -ENODEV, u.reply.clear();
  }
  Readiness(a);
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
  uint8_t* out = u.data.data();
  const size_t room = u.data.size();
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
      a.counters.bytesInPackets += n;
      ++a.counters.dataPackets;
      if (n < kPacket - 2) break;  // a short packet ends the transfer
    }
  } else {
    // One latency timer: while received bytes wait in the chip, it is their
    // packet that goes when the timer runs out, not a bare status packet.
    const uint8_t latency = std::max<uint8_t>(a.world.settings.latencyMs, 1);
    if (!a.world.chipBuffer.empty() || now < a.lastInPacket + latency * sim::kMs || room < 2) return false;
    out[length++] = kModemStatus[0];
    out[length++] = kModemStatus[1];
    ++a.counters.statusPackets;
  }
  a.lastInPacket = now;
  u.done = true;
  u.status = 0;
  u.actual = length;
  return true;
}

// The first finished transfer of `client` (Advance finishes them), or -1.
std::ptrdiff_t Finished(const Adapter& a, const Client* client) {
  for (size_t i = 0; i < a.urbs.size(); ++i)
    if (a.urbs[i].client == client && a.urbs[i].done) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// When the chip next sends something to the host with nothing else
// happening: its latency timer, its buffer reaching a packet, or the event
// character arriving, from the bytes already on their way to it (the echo of
// what the host sent, and what the far end sent).
Nanos NextChipSend(const Adapter& a) {
  const sim::World& w = a.world;
  const uint8_t latency = std::max<uint8_t>(w.settings.latencyMs, 1);
  Nanos at = w.chipFlushAt;
  size_t held = w.chipBuffer.size();
  size_t d = 0, h = 0;
  const size_t toDevice = w.echo ? w.toDevice.size() : 0;
  while (held < kChipPacketData) {
    const bool fromDevice = d < toDevice && (h >= w.toHost.size() || w.toDevice[d].t <= w.toHost[h].t);
    if (!fromDevice && h >= w.toHost.size()) break;
    const sim::TimedByte& b = fromDevice ? w.toDevice[d++] : w.toHost[h++];
    if (b.t >= at) break;
    if (held == 0) at = std::min(at, b.t + latency * sim::kMs);
    ++held;
    if (held >= kChipPacketData || (w.settings.eventEnable != 0 && b.byte == w.settings.eventChar && held > 1))
      return b.t;
  }
  return at;
}

// When the ticker must look at an adapter again: the next thing that may
// finish one of its transfers.
Nanos NextWake(const Adapter& a) {
  Nanos next = sim::kNever;
  const sim::World& w = a.world;
  bool listening = false;
  for (const Urb& u : a.urbs) {
    if (u.done) continue;
    if (u.kind == Kind::kBulkIn) listening = true;
    else next = std::min(next, u.due);
  }
  if (listening) {
    next = std::min(next, NextChipSend(a));
    if (w.hostQueue.empty() && w.chipBuffer.empty())  // the status packet the latency timer sends
      next = std::min(next, a.lastInPacket + std::max<uint8_t>(w.settings.latencyMs, 1) * sim::kMs);
    if (!w.timers.empty()) next = std::min(next, w.timers.begin()->first);  // the devices' own work
    if (!w.toDevice.empty()) next = std::min(next, w.toDevice.back().t);    // the far end hears it all
  }
  return next;
}

// umockdev's preload library in the caller forwards each ioctl() on an
// emulated device file as three words and waits for the answer, reading and
// writing its own memory for the emulation meanwhile. Served here directly,
// one thread per open file: a reap costs the caller one round trip, a
// submit two.
struct Message {
  unsigned long what, first, second;
};
constexpr unsigned long kRequestIoctl = 1, kRequestRead = 7, kRequestWrite = 8;
constexpr unsigned long kAnswerDone = 3, kAnswerReadMemory = 5, kAnswerWriteMemory = 6;
constexpr long kUnhandled = -100;  // the caller does the call on the real file

bool SendAll(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, count -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* bytes, size_t count) {
  auto* p = static_cast<uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = recv(fd, p, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, count -= static_cast<size_t>(n);
  }
  return true;
}

// Reads `count` bytes at `address` in the caller. False when the caller is gone.
bool ReadMemory(const Client& c, uint64_t address, void* out, size_t count) {
  if (count == 0) return true;
  const Message m{kAnswerReadMemory, address, count};
  return SendAll(c.fd, &m, sizeof m) && ReceiveAll(c.fd, out, count);
}

// What an answer writes into the caller's memory, then its result: sent at
// once, the caller takes it without a round trip.
class Answer {
 public:
  void Write(uint64_t address, const void* bytes, size_t count) {
    if (count == 0) return;
    const Message m{kAnswerWriteMemory, address, count};
    Append(&m, sizeof m);
    Append(bytes, count);
  }
  bool Send(const Client& c, long result, int error) {
    const Message m{kAnswerDone, static_cast<unsigned long>(result), static_cast<unsigned long>(error)};
    Append(&m, sizeof m);
    return SendAll(c.fd, out_.data(), out_.size());
  }

 private:
  void Append(const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    out_.insert(out_.end(), p, p + count);
  }
  std::vector<uint8_t> out_;
};

// Takes a transfer (its URB and, but for bulk IN, its data read from the
// caller). Returns 0 or a positive errno.
int Submit(Adapter& a, Urb u) {
  const Nanos now = a.world.Now();
  const usbdevfs_urb& urb = u.head();
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL && u.data.size() >= 8) {
    u.status = Control(a, u.data.data(), u.reply);
    const size_t room = u.data.size() - 8;
    if (u.reply.size() > room) u.reply.resize(room);
    u.due = now;
  } else if (urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == 0x02) {
    u.kind = Kind::kBulkOut;
    if (a.owner != u.client) return EBUSY;  // the interface is not this file's
    uint32_t written = 0;
    a.world.Write(a.worldHandle, u.data.data(), static_cast<uint32_t>(u.data.size()), &written);
    const auto& line = a.world.toDevice;
    // Complete once the chip's own buffer can hold what is still unsent.
    u.due = line.size() > kChipTxBuffer ? line[line.size() - kChipTxBuffer - 1].t : now;
  } else if (urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == 0x81) {
    u.kind = Kind::kBulkIn;
    if (a.owner != u.client) return EBUSY;
  } else {
    return EINVAL;
  }
  a.urbs.push_back(std::move(u));
  CompleteDueTransfers(a, now);  // a control transfer is answered at once
  Settle(a, now);
  return 0;
}

void Forget(Adapter& a, const Client* client) {
  a.urbs.erase(std::remove_if(a.urbs.begin(), a.urbs.end(), [&](const Urb& u) { return u.client == client; }),
               a.urbs.end());
  if (a.owner == client) {
    a.owner = nullptr;
    a.world.Close(a.worldHandle);
    a.worldHandle = nullptr;
  }
}

// Writes finished transfer `u` back into the caller (its data, its URB) and
// the URB's address through the reap's pointer `pointer`.
void HandBack(Urb& u, uint64_t pointer, Answer& answer) {
  usbdevfs_urb& urb = u.head();
  urb.status = u.status;
  if (u.status != 0) {
    urb.actual_length = 0;
  } else if (u.kind == Kind::kControl) {
    answer.Write(reinterpret_cast<uint64_t>(urb.buffer) + 8, u.reply.data(), u.reply.size());
    urb.actual_length = static_cast<int>(u.reply.size());
  } else if (u.kind == Kind::kBulkOut) {
    urb.actual_length = urb.buffer_length;
  } else {
    answer.Write(reinterpret_cast<uint64_t>(urb.buffer), u.data.data(), u.actual);
    urb.actual_length = static_cast<int>(u.actual);
  }
  answer.Write(u.address, u.raw.data(), u.raw.size());
  answer.Write(pointer, &u.address, sizeof u.address);
}

// One line of the call trace: the time on the line's clock, the process, the
// adapter's serial, what happened. Under the lock.
void TraceCall(const Client& c, const char* what, int error = 0) {
  if (callTrace == nullptr) return;
  std::fprintf(callTrace, "%10.6f pid %d %s %s%s%s\n", c.adapter->world.Now() / 1e9, static_cast<int>(c.pid),
               c.adapter->serial.c_str(), what, error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  std::fflush(callTrace);
}

// Answers one ioctl() of client `c`. False when the caller is gone.
bool Serve(Client& c, unsigned long request, uint64_t arg) {
  static thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, 1UL);  // the waits below are fractions of a millisecond
    slackSet = true;
  }
  Adapter& a = *c.adapter;
  Answer answer;
  // What the argument points to is read from the caller first, without the
  // lock: a caller may be slow to answer on a loaded machine, and the ticker
  // and the other adapters must not wait for it.
  usbdevfs_ioctl command{};
  Urb u;
  u.client = &c;
  switch (request) {
    case USBDEVFS_IOCTL:
      if (!ReadMemory(c, arg, &command, sizeof command)) return false;
      break;
    case USBDEVFS_SUBMITURB:
      u.address = arg;
      if (!ReadMemory(c, arg, u.raw.data(), u.raw.size())) return false;
      u.data.resize(static_cast<size_t>(std::max(u.head().buffer_length, 0)));
      // A bulk IN transfer's buffer is only written, when it completes.
      if (!(u.head().type == USBDEVFS_URB_TYPE_BULK && u.head().endpoint == 0x81) &&
          !ReadMemory(c, reinterpret_cast<uint64_t>(u.head().buffer), u.data.data(), u.data.size()))
        return false;
      break;
    default:
      break;
  }
  std::unique_lock<std::mutex> hold(lock);
  ++a.counters.requests;
  Advance(a);
  auto complete = [&](long result, int error) {
    if (result < 0 && error != EAGAIN && callTrace != nullptr) {
      char what[48];
      std::snprintf(what, sizeof what, "request %08lX failed", request);
      TraceCall(c, what, error);
    }
    Readiness(a);
    hold.unlock();
    return answer.Send(c, result, error);
  };
  const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
  if (a.usbGone && !reap) return complete(-1, ENODEV);

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      const uint32_t capabilities = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                    USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      answer.Write(arg, &capabilities, sizeof capabilities);
      return complete(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
      const char* driver = a.owner != nullptr ? "usbfs" : a.kernelDriver ? "ftdi_sio" : nullptr;
      if (driver == nullptr) return complete(-1, ENODATA);
      answer.Write(arg + offsetof(usbdevfs_getdriver, driver), driver, std::strlen(driver) + 1);
      return complete(0, 0);
    }
    case USBDEVFS_IOCTL: {
      const int code = command.ioctl_code;
      if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!a.kernelDriver || a.owner != nullptr) return complete(-1, ENODATA);
        a.kernelDriver = false;
        ++a.counters.detaches;
        TraceCall(c, "detach");
        return complete(0, 0);
      }
      if (code == static_cast<int>(USBDEVFS_CONNECT)) {
        if (a.owner == nullptr) a.kernelDriver = true;
        return complete(0, 0);
      }
      return complete(-1, ENOTTY);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      if (a.owner == &c) return complete(0, 0);
      if (a.owner != nullptr || a.kernelDriver) {
        TraceCall(c, "claim refused", EBUSY);
        return complete(-1, EBUSY);
      }
      if (a.world.OpenByDescription(a.world.description.c_str(), 2, &a.worldHandle) != kAdapterOk)
        return complete(-1, EBUSY);
      a.owner = &c;
      ++a.counters.claims;
      TraceCall(c, "claim");
      return complete(0, 0);
    }
    case USBDEVFS_RELEASEINTERFACE:
      if (a.owner != &c) return complete(-1, EINVAL);
      a.owner = nullptr;
      a.world.Close(a.worldHandle);
      a.worldHandle = nullptr;
      TraceCall(c, "release");
      return complete(0, 0);
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      return complete(0, 0);
    case USBDEVFS_SUBMITURB: {
      ++a.counters.submits;
      const int error = Submit(a, std::move(u));
      return error == 0 ? complete(0, 0) : complete(-1, error);
    }
    case USBDEVFS_DISCARDURB: {
      for (Urb& queued : a.urbs) {
        if (queued.client != &c || queued.address != arg) continue;
        if (!queued.done) queued.done = true, queued.status = -ENOENT, queued.reply.clear();
        return complete(0, 0);
      }
      return complete(-1, EINVAL);
    }
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB: {
      auto mine = [&] {
        return std::any_of(a.urbs.begin(), a.urbs.end(), [&](const Urb& q) { return q.client == &c; });
      };
      std::ptrdiff_t i = Finished(a, &c);
      if (i < 0 && mine() && a.fifo < 0) {
        // A plain device file (no FIFO): the caller's poll() never waits, so
        // the reap waits instead until one of its transfers finishes or a
        // little time has passed, standing in for the poll() sleep.
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(reapHold);
        tickerWake.notify_one();
        while (i < 0 && std::chrono::steady_clock::now() < until) {
          settled.wait_until(hold, until);
          Advance(a);
          i = Finished(a, &c);
        }
      }
      if (i < 0) {
        ++a.counters.emptyReaps;
        return complete(-1, a.usbGone && !mine() ? ENODEV : EAGAIN);
      }
      ++a.counters.reaps;
      Urb done = std::move(a.urbs[static_cast<size_t>(i)]);
      a.urbs.erase(a.urbs.begin() + i);
      HandBack(done, arg, answer);
      return complete(0, 0);
    }
    default:
      return complete(-1, ENOTTY);
  }
}

// One open device file's requests, in order, until the caller closes it.
void RunClient(Client* c) {
  for (;;) {
    Message m{};
    bool alive = ReceiveAll(c->fd, &m, sizeof m);
    if (alive && m.what == kRequestIoctl) {
      alive = Serve(*c, m.first, m.second);
    } else if (alive && (m.what == kRequestRead || m.what == kRequestWrite)) {
      const Message done{kAnswerDone, static_cast<unsigned long>(kUnhandled), 0};
      alive = SendAll(c->fd, &done, sizeof done);  // read() and write() go to the file itself
    } else {
      alive = false;
    }
    if (alive) continue;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (c->adapter->owner == c) TraceCall(*c, "closed while claimed");
      TraceCall(*c, "close");
      Forget(*c->adapter, c);
      Readiness(*c->adapter);
    }
    std::lock_guard<std::mutex> hold(clientsLock);
    close(c->fd);
    c->fd = -1;
    c->ended = true;
    return;
  }
}

// Joins the threads of clients that have gone.
void JoinEndedClients() {
  std::vector<std::unique_ptr<Client>> ended;
  {
    std::lock_guard<std::mutex> hold(clientsLock);
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) c->thread.join();
}

// Takes the callers' connections (one per open device file) until Stop.
void RunAcceptor(Emulation* e) {
  for (;;) {
    std::vector<pollfd> fds{{e->wake[0], POLLIN, 0}};
    std::vector<Adapter*> of{nullptr};
    for (auto& a : e->adapters) {
      if (a->listener < 0) continue;
      fds.push_back({a->listener, POLLIN, 0});
      of.push_back(a.get());
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    JoinEndedClients();
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_unique<Client>();
      c->fd = fd;
      c->adapter = of[i];
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) c->pid = peer.pid;
      {
        std::lock_guard<std::mutex> state(lock);
        TraceCall(*c, "open");
      }
      Client* raw = c.get();
      std::lock_guard<std::mutex> hold(clientsLock);
      clients.push_back(std::move(c));
      raw->thread = std::thread(RunClient, raw);
    }
  }
}

// The socket umockdev's preload library connects an open of `devnode` to.
int Listen(const std::string& root, const std::string& devnode) {
  const std::string path = root + "/ioctl" + devnode;
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t at = root.size() + 1; at != std::string::npos; at = dir.find('/', at + 1))
    mkdir(dir.substr(0, at).c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  // Ours first, so that its bind() is the one the program calls.
  std::string preload = std::string(LORMIX_UEVENT_BIND_PATH) + ":libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
    preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
}

namespace {

// Raises the calling thread's priority (Linux: the nice value is the
// thread's) while the emulation's threads are made, which inherit it, and
// lowers it again when it goes out of scope: the command, forked from this
// thread, runs at the priority the program was started with.
class EmulationPriority {
 public:
  EmulationPriority() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return;
    priority = Priority{};
    priority.commandNice = priority.emulationNice = nice;
    const int raised = std::max(nice - kEmulationNiceBoost, -20);
    if (setpriority(PRIO_PROCESS, 0, raised) == 0) {
      priority.raised = true;
      priority.emulationNice = raised;
      restore_ = true;
      nice_ = nice;
    }
  }
  ~EmulationPriority() {
    if (restore_) setpriority(PRIO_PROCESS, 0, nice_);
  }

 private:
  bool restore_ = false;
  int nice_ = 0;
};

}  // namespace

Priority LastPriority() { return priority; }

namespace {
void PollAdapters(bool dueOnly);
}  // namespace

bool Start(const std::vector<AdapterSpec>& specs, std::string* error) {
  if (const char* hold = std::getenv("LORMIX_USB_EMU_REAP_HOLD_US"); hold != nullptr && std::atoll(hold) > 0)
    reapHold = static_cast<Nanos>(std::atoll(hold)) * 1000;
  if (const char* calls = std::getenv("LORMIX_USB_EMU_CALLS"); calls != nullptr && calls[0] != '\0' && callTrace == nullptr)
    callTrace = std::fopen(calls, "w");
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
      if (specs[i].peerBaud != 0) a->world.peerBaudRate = specs[i].peerBaud;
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
  // The threads serving the requests (the acceptor's, and each client's it
  // makes) and the ticker run above the command's priority.
  EmulationPriority raised;
  e->testbed = umockdev_testbed_new();
  e->root = umockdev_testbed_get_root_dir(e->testbed);
  if (pipe2(e->wake, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  for (auto& a : e->adapters) {
    if (a->usbGone) continue;
    // The request socket first: the device must answer as soon as its "add" is seen.
    a->listener = Listen(e->root, a->devnode);
    GError* failure = nullptr;
    if (a->listener < 0 || !umockdev_testbed_add_from_string(e->testbed, Description(*a).c_str(), &failure)) {
      *error = failure != nullptr ? failure->message
                                  : a->listener < 0 ? "cannot make the device's request socket"
                                                    : "testbed refused the device";
      if (failure != nullptr) g_error_free(failure);
      return false;
    }
    MakeDeviceFifo(*a, e->root + a->devnode);
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    emulation = e.release();
  }
  emulation->acceptor = std::thread(RunAcceptor, emulation);
  emulation->ticker = std::thread([] {
    prctl(PR_SET_TIMERSLACK, 1UL);  // its waits are fractions of a millisecond
    Nanos lastRound = 0;
    for (;;) {
      {
        Nanos now;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (emulation == nullptr || emulation->stopping) return;
          now = emulation->clock.Now();
        }
        const bool round = now - lastRound >= 2 * sim::kMs;
        if (round) lastRound = now;
        PollAdapters(!round);
        settled.notify_all();
      }
      std::unique_lock<std::mutex> hold(lock);
      if (emulation == nullptr || emulation->stopping) return;
      // Every 2 ms at the latest; sooner when a transfer may finish (the
      // chip sends, a write is taken).
      const Nanos now = emulation->clock.Now();
      Nanos next = now + 2 * sim::kMs;
      for (auto& a : emulation->adapters) next = std::min(next, NextWake(*a));
      if (next > now) tickerWake.wait_for(hold, std::chrono::nanoseconds(next - now));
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
  tickerWake.notify_all();
  emulation->ticker.join();
  e = emulation;
  if (write(e->wake[1], "x", 1) != 1) std::perror("lormix-usb-emu: waking the acceptor");
  e->acceptor.join();
  // Every caller's connection ends here: its thread sees the end and returns.
  {
    std::lock_guard<std::mutex> hold(clientsLock);
    for (auto& c : clients)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  for (;;) {
    JoinEndedClients();
    std::lock_guard<std::mutex> hold(clientsLock);
    if (clients.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    emulation = nullptr;
  }
  for (auto& a : e->adapters) {
    if (a->listener >= 0) close(a->listener);
    unlink((e->root + "/ioctl" + a->devnode).c_str());
  }
  g_object_unref(e->testbed);
  for (auto& a : e->adapters) {
    DropDeviceFifo(*a);
    a->urbs.clear();
    // The scenarios stay: sim::EndScenario would only detach what is freed here.
  }
  close(e->wake[0]);
  close(e->wake[1]);
  delete e;
}

namespace {

std::mutex testbedLock;  // the ticker and a test's own Unplug may remove at once

// Adds the devices (description, adapter index), each device file made a
// FIFO again.
void AddDevices(const std::vector<std::pair<std::string, size_t>>& additions) {
  if (additions.empty()) return;
  std::lock_guard<std::mutex> hold(testbedLock);
  if (emulation == nullptr) return;
  for (const auto& [description, index] : additions) {
    umockdev_testbed_add_from_string(emulation->testbed, description.c_str(), nullptr);
    std::lock_guard<std::mutex> state(lock);
    Adapter& a = *emulation->adapters[index];
    MakeDeviceFifo(a, emulation->root + a.devnode);
  }
}

// Removes the devices (sysfs path, device file). Files open on a device
// file stay as they are (ready: the adapter is gone).
void RemoveDevices(const std::vector<std::pair<std::string, std::string>>& removals) {
  if (removals.empty()) return;
  std::lock_guard<std::mutex> hold(testbedLock);
  if (emulation == nullptr) return;
  for (const auto& [syspath, devnode] : removals) {
    umockdev_testbed_uevent(emulation->testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(emulation->testbed, syspath.c_str());
    unlink((emulation->root + devnode).c_str());  // the FIFO, if umockdev left it
  }
}

}  // namespace

void Unplug(size_t index) {
  std::vector<std::pair<std::string, std::string>> removals;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr || index >= emulation->adapters.size()) return;
    Adapter& a = *emulation->adapters[index];
    if (a.usbGone && !a.removalDue) return;
    a.world.Unplug();
    Advance(a);  // the transfers in flight fail now
    Readiness(a);
    a.removalDue = false;
    removals.emplace_back(a.syspath, a.devnode);
  }
  RemoveDevices(removals);
}

namespace {

// A device put back is a fresh one: the kernel driver bound, nobody holding
// it, nothing queued.
void PlugBack(Adapter& a, std::vector<std::pair<std::string, size_t>>& additions) {
  a.plugDue = false;
  a.usbGone = false;
  a.kernelDriver = true;
  a.owner = nullptr;
  a.world.Plug();
  additions.emplace_back(Description(a), a.number - 1);
}

}  // namespace

namespace {

// Poll, or with `dueOnly` only the adapters something is due on now (the
// ticker's wake-ups between its rounds: with many adapters, bringing every
// one up to date at each of them would cost the square of their number).
void PollAdapters(bool dueOnly) {
  std::vector<std::pair<std::string, std::string>> removals;
  std::vector<std::pair<std::string, size_t>> additions;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr) return;
    const Nanos now = emulation->clock.Now();
    for (auto& a : emulation->adapters) {
      if (dueOnly && NextWake(*a) > now) continue;
      Advance(*a);
      if (a->removalDue) {
        a->removalDue = false;
        removals.emplace_back(a->syspath, a->devnode);
      }
      if (a->plugDue) PlugBack(*a, additions);
    }
  }
  RemoveDevices(removals);
  AddDevices(additions);
}

}  // namespace

void Poll() { PollAdapters(false); }

void Replug(size_t index) {
  std::vector<std::pair<std::string, size_t>> additions;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (emulation == nullptr || index >= emulation->adapters.size()) return;
    Adapter& a = *emulation->adapters[index];
    if (!a.usbGone || a.removalDue || a.listener < 0) return;
    PlugBack(a, additions);
  }
  AddDevices(additions);
}

size_t AdapterCount() {
  std::lock_guard<std::mutex> hold(lock);
  return emulation == nullptr ? 0 : emulation->adapters.size();
}

uint64_t BytesToDevice(size_t index) {
  std::lock_guard<std::mutex> hold(lock);
  if (emulation == nullptr || index >= emulation->adapters.size()) return 0;
  return emulation->adapters[index]->world.stats.bytesToDevice;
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
  s.inQueued = static_cast<size_t>(std::count_if(a.urbs.begin(), a.urbs.end(), [](const Urb& u) {
    return u.kind == Kind::kBulkIn && !u.done;
  }));
  if (a.scenario != nullptr) {
    s.devices = sim::DescribeDevices(*a.scenario);
    constexpr Nanos ms = sim::kMs;
    // The host's echo window opens once its write has returned, at most this
    // long (the final frame's length on the line) before the device commits.
    constexpr Nanos writeBeforeCommit = 10 * ms;
    // A stall that begins later than this after the commit finds the R6
    // already with the host: the latency timer and the host's polling take a
    // few milliseconds, this leaves a wide margin.
    constexpr Nanos r6WithHost = 32 * ms;
    for (const Nanos commit : sim::CommitTimes(*a.scenario))
      for (const auto& [from, to] : a.stalls) {
        const Nanos echoWindowOpens = commit - writeBeforeCommit;
        const bool heldEcho = from >= echoWindowOpens && from <= commit && to >= echoWindowOpens + kEchoWindowMs * ms;
        const bool heldR6 = from <= commit + r6WithHost && to >= commit + kReplyWindowMs * ms;
        if (heldEcho || heldR6) s.longestStallAtCommit = std::max(s.longestStallAtCommit, to - from);
      }
  }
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
    char text[600];
    std::snprintf(text, sizeof text,
                  "adapter %zu serial=%s %s %s claims=%d driver=%s detaches=%d reset-line=%s dtr-changes=%zu baud=%u latency=%u "
                  "event-char=%02X%s bytes-out=%llu bytes-in=%llu overrun=%llu late=%llu stall-at-commit=%lldms requests=%llu "
                  "(reaps %llu, empty %llu, submits %llu; packets %llu status, %llu data)",
                  i + 1, s.serial.c_str(), s.pluggedIn ? "plugged-in" : "unplugged",
                  s.claimed ? "open" : "closed", s.claims, s.serialDriver ? "ftdi_sio" : "none", s.detaches,
                  s.resetLineAsserted ? "asserted" : "released",
                  s.resetHistory.size(), s.settings.baudRate, s.settings.latencyMs,
                  s.settings.eventChar, s.settings.eventEnable ? "-on" : "-off",
                  static_cast<unsigned long long>(s.bytesToDevice),
                  static_cast<unsigned long long>(s.bytesToHost),
                  static_cast<unsigned long long>(s.overrunBytes),
                  static_cast<unsigned long long>(s.starvedCatchUps),
                  static_cast<long long>(s.longestStallAtCommit / sim::kMs), static_cast<unsigned long long>(s.requests),
                  static_cast<unsigned long long>(s.reaps), static_cast<unsigned long long>(s.emptyReaps),
                  static_cast<unsigned long long>(s.submits), static_cast<unsigned long long>(s.statusPackets),
                  static_cast<unsigned long long>(s.dataPackets));
    lines.push_back(text);
    for (const std::string& d : s.devices) lines.push_back("adapter " + std::to_string(i + 1) + " " + d);
  }
  return lines;
}

}  // namespace usbemu
