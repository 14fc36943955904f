/*
 * Simulates a USB serial adapter, its line and the host's timing as a queue of timed events. Write
 * gives each byte an arrival time in `toDevice`, from where AdvanceTo delivers it to the peer; the
 * peer's bytes travel through SendToHost, `toHost` and the chip's packet buffer into `hostQueue`,
 * which Read empties. Driver calls first charge their cost, letting due events happen, and only
 * then check the handle and act. A call can therefore find the adapter gone although it was
 * present when the call began.
 */
#include "sim/world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {
constexpr size_t kChipPacket = 62;     // data bytes in one USB packet to the host
constexpr size_t kChipTxBuffer = 256;  // bytes the chip holds for the line; a write returns when the rest is out
constexpr size_t kHostQueueLimit = 1 << 16;
constexpr uint32_t kFt232rType = 5;
constexpr uint32_t kFt232rId = 0x04036001;  // vendor and product id

// One start bit, the data bits, one or two stop bits and an optional parity bit. With 8 data bits,
// one stop bit and no parity that is 10 bits, so 115200 baud gives 86,805 ns, rounded down.
Nanos ByteTime(uint32_t baud, uint8_t word, uint8_t stop, uint8_t parity) {
  if (baud == 0) baud = 1;
  const uint64_t bits = 1 + word + (stop == 0 ? 1 : 2) + (parity == 0 ? 0 : 1);
  return bits * 1000000000ull / baud;
}
}  // namespace

HostProfile IdealHost() { return HostProfile(); }

HostProfile WindowsHost(uint64_t seed, Nanos perCall) {
  HostProfile h;
  h.tickStep = 15625000;  // 64 Hz system timer
  h.seed = seed;
  // The multiplication wraps and happens before the shift; the remainder spreads the seeds over
  // one tick step. Seed 0 gives phase 0.
  h.tickPhase = (seed * 0x9E3779B97F4A7C15ull >> 11) % h.tickStep;
  h.sleepLateMax = kMs;   // one period of the raised 1 ms resolution
  h.cost = HostProfile::Uniform(perCall);
  return h;
}

World& TheWorld() {
  static World world;
  return world;
}

// A made-up value, compared but not dereferenced here. As each open takes a new id, a handle from
// an earlier open no longer matches.
void* HandleFor(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x4C580000u + id)); }

// Everything is replaced by a fresh World: queues, timers, peer and settings go, so callers set up
// their scenario afterwards. The clock is put in last because the assignment overwrites it too.
void World::Reset(Clock* newClock) {
  Clock* keep = newClock;
  *this = World();
  clock = keep;
}

Nanos World::HostByteTime() const {
  return ByteTime(settings.baudRate, settings.wordLength, settings.stopBits, settings.parity);
}

// The far end always uses 8 data bits, one stop bit and no parity at its own rate, whatever the
// host has set.
Nanos World::PeerByteTime() const { return ByteTime(peerBaudRate, 8, 0, 0); }

bool World::LineSettingsMatchPeer() const {
  return settings.baudRate == peerBaudRate && settings.wordLength == 8 && settings.stopBits == 0 &&
         settings.parity == 0;
}

void World::SetHost(const HostProfile& profile) {
  host = profile;
  // A step of 0 would make TickCountAt divide by zero.
  if (host.tickStep == 0) host.tickStep = kMs;
  // Xorshift never leaves a state of 0, so the lowest bit is forced on. Seeds 2 and 3 therefore
  // give the same sequence.
  hostRng = host.seed | 1;
}

uint32_t World::TickCount() const { return TickCountAt(clock->Now()); }

uint32_t World::TickCountAt(Nanos now) const {
  const Nanos t = now + host.tickPhase;
  // Rounds down to a whole tick, then to milliseconds. With a step of 15.625 ms, a time of 40 ms
  // is 2 ticks, or 31.25 ms, and adds 31.
  return tickBase + static_cast<uint32_t>(t / host.tickStep * host.tickStep / kMs);
}

// Lateness is drawn from 0 to sleepLateMax inclusive, so a sleep may overrun but is never asked to
// end early.
void World::SleepMs(uint32_t ms) {
  Nanos late = 0;
  if (host.sleepLateMax != 0) {
    hostRng ^= hostRng << 13, hostRng ^= hostRng >> 7, hostRng ^= hostRng << 17;
    late = hostRng % (host.sleepLateMax + 1);
  }
  clock->WaitUntil(clock->Now() + static_cast<Nanos>(ms) * kMs + late);
  Advance();
}

// The time a driver call takes before it acts: the world moves on meanwhile.
void World::Charge(Nanos cost) {
  if (cost != 0) clock->WaitUntil(clock->Now() + cost);
  Advance();
}

// Runs every event due up to and including t. The choice is made afresh on each pass, since
// handling one event may add or remove others; the strict comparisons give ties to the kind tested
// first.
void World::AdvanceTo(Nanos t) {
  for (;;) {
    Nanos next = kNever;
    int kind = -1;
    // Ties go in this order: timers, bytes reaching the far end, bytes reaching
    // the chip, the chip's latency flush.
    if (!timers.empty() && timers.begin()->first < next) next = timers.begin()->first, kind = 0;
    if (!toDevice.empty() && toDevice.front().t < next) next = toDevice.front().t, kind = 1;
    if (!toHost.empty() && toHost.front().t < next) next = toHost.front().t, kind = 2;
    if (chipFlushAt < next) next = chipFlushAt, kind = 3;
    if (kind < 0 || next > t) return;
    switch (kind) {
      case 0: {
        // Moved out and erased before it runs, because the action may itself change `timers`.
        auto action = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        action();
        break;
      }
      case 1: {
        TimedByte b = toDevice.front();
        toDevice.pop_front();
        // The echo goes straight to the chip, so it is neither garbled, altered by the fault nor
        // traced; the byte sent to the device may be.
        if (echo) {
          ++stats.bytesEchoed;
          ChipReceive(b.t, b.byte);
        }
        Deliver(Direction::kToDevice, b.t, b.byte);
        break;
      }
      case 2: {
        TimedByte b = toHost.front();
        toHost.pop_front();
        Deliver(Direction::kToHost, b.t, b.byte);
        break;
      }
      case 3:
        FlushChip();
        break;
    }
  }
}

void World::Deliver(Direction direction, Nanos t, uint8_t byte) {
  // At mismatched rates or framing each side samples garbage.
  if (!LineSettingsMatchPeer()) byte = static_cast<uint8_t>(byte * 0x9D + 0x5B);
  uint8_t one[1] = {byte};
  // Every byte on the line passes here: the buffer is kept from byte to byte
  // (taken, not shared, so a nested delivery would only get one of its own).
  std::vector<uint8_t> changed = std::move(deliverScratch);
  changed.clear();
  const uint8_t* bytes = one;
  size_t count = 1;
  // What the fault leaves in `changed` replaces the byte: nothing means it is lost, several bytes
  // are all delivered with the same time.
  if (fault != nullptr) {
    fault->Deliver(direction, t, byte, changed);
    bytes = changed.data();
    count = changed.size();
  }
  for (size_t i = 0; i < count; ++i) {
    if (trace) trace(t, direction, bytes[i]);
    if (direction == Direction::kToDevice) {
      if (peer != nullptr) peer->OnByte(*this, t, bytes[i]);
    } else {
      ChipReceive(t, bytes[i]);
    }
  }
  // Handed back only now, as `bytes` may point into it during the loop.
  deliverScratch = std::move(changed);
}

void World::ChipReceive(Nanos t, uint8_t byte) {
  if (!present) return;
  // The latency period starts with the first byte of a packet and later bytes do not extend it: at
  // 16 ms, a first byte at 3 ms is flushed at 19 ms at the latest.
  if (chipBuffer.empty()) {
    const uint8_t latency = settings.latencyMs == 0 ? 1 : settings.latencyMs;
    chipFlushAt = t + static_cast<Nanos>(latency) * kMs;
  }
  chipBuffer.push_back(byte);
  // The event character sends the packet at once, unless it is the first byte
  // in the buffer.
  const bool eventChar =
      settings.eventEnable != 0 && byte == settings.eventChar && chipBuffer.size() > 1;
  if (eventChar || chipBuffer.size() >= kChipPacket) FlushChip();
}

// Bytes beyond the queue limit of 65,536 are dropped without an error. Clearing chipFlushAt
// cancels the latency flush, whichever condition caused this one.
void World::FlushChip() {
  for (uint8_t b : chipBuffer)
    if (hostQueue.size() < kHostQueueLimit) hostQueue.push_back(b);
  chipBuffer.clear();
  chipFlushAt = kNever;
}

void World::SendToHost(Nanos ready, const uint8_t* bytes, size_t count) {
  const Nanos byteTime = PeerByteTime();
  for (size_t i = 0; i < count; ++i) {
    // Bytes follow one another on the line: two bytes ready at 1 ms with a byte time of 100 µs
    // arrive at 1.1 and 1.2 ms.
    toHostFreeAt = std::max(toHostFreeAt, ready) + byteTime;
    toHost.push_back({toHostFreeAt, bytes[i]});
    ++stats.bytesToHost;
  }
}

// Enters behind the line, so neither faults nor mismatched settings affect the byte.
void World::InjectAtChip(Nanos t, uint8_t byte) {
  At(t, [this, t, byte] { ChipReceive(t, byte); });
}

// Bytes in flight both ways are lost, as is whatever the host had not read. Timers stay, so a
// scheduled Plug still happens.
void World::Unplug() {
  present = false;
  open = false;  // the handle dies with the adapter; a new one needs a new open
  toDevice.clear();
  toHost.clear();
  chipBuffer.clear();
  chipFlushAt = kNever;
  hostQueue.clear();
}

void World::Plug() { present = true; }

void World::UnplugAt(Nanos t) {
  At(t, [this] { Unplug(); });
}
void World::PlugAt(Nanos t) {
  At(t, [this] { Plug(); });
}

// All three must hold: a handle kept across unplugging and replugging fails, because Unplug
// cleared `open`.
bool World::Usable(void* handle) const {
  return present && open && handle == HandleFor(handleId);
}

uint32_t World::ListDevices(uint32_t* count) {
  Charge(host.cost.settings);
  if (refuse.list) return kAdapterIoError;
  if (count != nullptr) *count = present ? 1 : 0;
  return kAdapterOk;
}

uint32_t World::OpenByDescription(const char* text, uint32_t flags, void** handle) {
  Charge(host.cost.settings);
  if (refuse.open) return kAdapterNotOpened;
  if (!present || flags != 2 || text == nullptr || description != text) return kAdapterNotFound;
  if (open) return kAdapterNotOpened;
  open = true;
  // Each open starts with a new id, default line settings and an empty host queue, so the caller
  // must configure the line again.
  handleId = nextHandleId++;
  settings = LineSettings();
  hostQueue.clear();
  *handle = HandleFor(handleId);
  return kAdapterOk;
}

// After an unplugging `open` is already false, so closing the old handle reports it as invalid.
// Bytes already written still travel to the device after a close.
uint32_t World::Close(void* handle) {
  Charge(host.cost.settings);
  if (!open || handle != HandleFor(handleId)) return kAdapterInvalidHandle;
  open = false;
  return kAdapterOk;
}

uint32_t World::SetFlowControl(void* handle, uint16_t flow, uint8_t xonChar, uint8_t xoffChar) {
  Charge(host.cost.settings);
  if (!Usable(handle)) return kAdapterIoError;
  if (refuse.flowControl) return kAdapterIoError;
  // Only stored: neither Write nor ChipReceive holds bytes back for flow control.
  settings.flowControl = flow;
  settings.xon = xonChar;
  settings.xoff = xoffChar;
  return kAdapterOk;
}

uint32_t World::SetDataCharacteristics(void* handle, uint8_t word, uint8_t stop, uint8_t parity) {
  Charge(host.cost.settings);
  if (!Usable(handle)) return kAdapterIoError;
  // All values are checked before any is stored, so a refused call leaves the previous framing in
  // force.
  if (refuse.dataCharacteristics || (word != 7 && word != 8) || stop > 2 || parity > 4)
    return kAdapterInvalidParameter;
  settings.wordLength = word;
  settings.stopBits = stop;
  settings.parity = parity;
  return kAdapterOk;
}

uint32_t World::SetBaudRate(void* handle, uint32_t baud) {
  Charge(host.cost.settings);
  if (!Usable(handle)) return kAdapterIoError;
  if (refuse.baudRate || baud < 183 || baud > 3000000) return kAdapterInvalidParameter;
  // Bytes already queued keep the arrival times Write gave them, but Deliver compares the rates as
  // they stand at delivery.
  settings.baudRate = baud;
  return kAdapterOk;
}

uint32_t World::SetLatencyTimer(void* handle, uint8_t ms) {
  Charge(host.cost.settings);
  if (!Usable(handle)) return kAdapterIoError;
  if (refuse.latency || ms < 1) return kAdapterInvalidParameter;
  // Takes effect with the next packet; a flush already scheduled keeps its time.
  settings.latencyMs = ms;
  return kAdapterOk;
}

uint32_t World::SetChars(void* handle, uint8_t event, uint8_t eventOn, uint8_t error,
                         uint8_t errorOn) {
  Charge(host.cost.settings);
  if (!Usable(handle)) return kAdapterIoError;
  if (refuse.chars) return kAdapterIoError;
  settings.eventChar = event;
  settings.eventEnable = eventOn;
  settings.errorChar = error;
  settings.errorEnable = errorOn;
  return kAdapterOk;
}

// The receive count covers only bytes in the host queue, not those still held by the chip. The
// transmit count covers all bytes that have not reached the far end, including one on the wire.
uint32_t World::GetStatus(void* handle, uint32_t* rx, uint32_t* tx, uint32_t* events) {
  Charge(host.cost.status);
  ++stats.statusQueries;
  // Like the library, a failed query leaves the caller's counts as they were.
  if (!Usable(handle) || refuse.status) return kAdapterIoError;
  *rx = static_cast<uint32_t>(hostQueue.size());
  *tx = static_cast<uint32_t>(toDevice.size());
  *events = 0;
  return kAdapterOk;
}

uint32_t World::Read(void* handle, void* buffer, uint32_t count, uint32_t* got) {
  Charge(host.cost.read);
  ++stats.reads;
  if (stats.recordReads) stats.readRequests.push_back(count);
  *got = 0;
  if (!Usable(handle) || refuse.read) return kAdapterIoError;
  if (count > hostQueue.size()) {
    // The real read waits for the rest; so does this one, and a read nothing
    // can ever satisfy is the caller's fault, reported rather than cut short.
    ++stats.readsBeyondQueue;
    // Jumps the clock from event to event until enough bytes have arrived or the adapter is
    // unplugged. With no event pending nothing could ever end the wait, so it throws.
    while (hostQueue.size() < count && present) {
      Nanos next = kNever;
      if (!timers.empty()) next = timers.begin()->first;
      if (!toDevice.empty()) next = std::min(next, toDevice.front().t);
      if (!toHost.empty()) next = std::min(next, toHost.front().t);
      next = std::min(next, chipFlushAt);
      if (next == kNever) throw ReadBlocksForever{count, hostQueue.size()};
      clock->WaitUntil(next);
      Advance();
    }
    if (!present) return kAdapterIoError;
  }
  // The wait above has ended with at least `count` bytes queued, so a successful read always
  // returns the full count.
  const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(hostQueue.size()));
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = hostQueue.front();
    hostQueue.pop_front();
  }
  *got = n;
  return kAdapterOk;
}

uint32_t World::Write(void* handle, const void* buffer, uint32_t count, uint32_t* written) {
  Charge(host.cost.write);
  ++stats.writes;
  *written = 0;
  if (!Usable(handle) || refuse.write) return kAdapterIoError;
  const Nanos now = Now();
  const Nanos byteTime = HostByteTime();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (onWrite) onWrite(bytes, count);
  for (uint32_t i = 0; i < count; ++i) {
    // A byte starts when the line is free, so consecutive writes queue behind each other instead
    // of overlapping.
    toDeviceFreeAt = std::max(toDeviceFreeAt, now) + byteTime;
    toDevice.push_back({toDeviceFreeAt, bytes[i]});
    ++stats.bytesToDevice;
  }
  // The call returns once the chip's own buffer can hold what is still unsent.
  if (toDevice.size() > kChipTxBuffer) {
    // Waits for the arrival that leaves exactly 256 bytes unsent. With 300 queued that is index
    // 43, the 44th byte.
    const Nanos returnAt = toDevice[toDevice.size() - kChipTxBuffer - 1].t;
    clock->WaitUntil(returnAt);
    Advance();
    if (!present) return kAdapterIoError;  // pulled out while the write was under way
  }
  *written = count;
  return kAdapterOk;
}

namespace {
// The driver's fixed buffers: cut to fit, always ended.
void CopyCut(char* to, size_t size, const std::string& from) {
  // One place is kept for the terminator, so `size` must be at least 1.
  const size_t n = std::min(from.size(), size - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}
}  // namespace

// Null outputs are skipped. The others must offer 16 bytes for the serial number and 64 for the
// text, terminator included.
uint32_t World::GetDeviceInfo(void* handle, uint32_t* type, uint32_t* id, char* serial,
                              char* text) {
  Charge(host.cost.settings);
  if (!Usable(handle) || refuse.deviceInfo) return kAdapterIoError;
  if (type != nullptr) *type = kFt232rType;
  if (id != nullptr) *id = kFt232rId;
  if (serial != nullptr) CopyCut(serial, 16, serialNumber);
  if (text != nullptr) CopyCut(text, 64, description);
  return kAdapterOk;
}

uint32_t World::SetResetLine(void* handle, bool asserted) {
  Charge(host.cost.settings);
  if (!Usable(handle)) return kAdapterIoError;
  // Only a change of level is recorded and passed on, so asserting twice does not reset the peer
  // twice. The peer reacts within this call, not through a timer.
  if (resetAsserted != asserted) {
    resetAsserted = asserted;
    resetHistory.emplace_back(Now(), asserted);
    if (peer != nullptr) peer->OnResetLine(*this, Now(), asserted);
  }
  return kAdapterOk;
}

}  // namespace sim
