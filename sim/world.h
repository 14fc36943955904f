// The simulated world behind the adapter seam: an FT232R on a serial line, a
// clock, and whatever sits at the far end of the line (a scripted peer in the
// link tests, simulated devices later). All state lives in one struct; every
// adapter operation first brings the world up to the clock's present.
//
// Time is in nanoseconds (a byte at 38400 baud takes 260416.67 ns; whole
// microseconds would drift by tens of milliseconds over an image).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/adapter_ops.h"

namespace sim {

using Nanos = uint64_t;
constexpr Nanos kNever = UINT64_MAX;
constexpr Nanos kMs = 1000000;

// Who keeps time. The tests' virtual clock jumps when waited on; the drop-in
// DLL's real clock sleeps.
struct Clock {
  virtual ~Clock() = default;
  virtual Nanos Now() = 0;
  virtual void WaitUntil(Nanos t) = 0;
};

struct VirtualClock final : Clock {
  Nanos now = 0;
  Nanos Now() override { return now; }
  void WaitUntil(Nanos t) override {
    if (t > now) now = t;
  }
};

enum class Direction { kToDevice, kToHost };

struct World;

// What sits at the far end of the line.
struct LinePeer {
  virtual ~LinePeer() = default;
  // A byte sent by the adapter has fully arrived at the far end at time t.
  virtual void OnByte(World& world, Nanos t, uint8_t byte) = 0;
  // The reset line changed level (asserted: the pulse began).
  virtual void OnResetLine(World& world, Nanos t, bool asserted) {
    (void)world, (void)t, (void)asserted;
  }
};

// Settings the host has made, as the chip holds them. Defaults are the chip's
// own after open.
struct LineSettings {
  uint32_t baudRate = 9600;
  uint8_t wordLength = 8, stopBits = 0, parity = 0;
  uint16_t flowControl = 0;
  uint8_t xon = 0x11, xoff = 0x13;
  uint8_t latencyMs = 16;
  uint8_t eventChar = 0, eventEnable = 0, errorChar = 0, errorEnable = 0;
};

// Operations a test can make the adapter refuse (non-zero status).
struct Refusals {
  bool list = false, open = false, flowControl = false, dataCharacteristics = false,
       baudRate = false, latency = false, chars = false, write = false, read = false,
       status = false, deviceInfo = false;
};

// Changes a byte on its way along the line; the default delivers it unchanged.
// Appends what arrives instead (nothing: dropped; two: duplicated).
struct LineFault {
  virtual ~LineFault() = default;
  virtual void Deliver(Direction direction, Nanos t, uint8_t byte, std::vector<uint8_t>& out) = 0;
};

struct LineStats {
  uint64_t bytesToDevice = 0;  // bytes the adapter put on the line
  uint64_t bytesToHost = 0;    // bytes the far end put on the line
  uint64_t bytesEchoed = 0;
  uint64_t readsBeyondQueue = 0;  // reads asking more than was queued: a fault of the caller
  uint64_t writes = 0, reads = 0, statusQueries = 0;
  bool recordReads = false;             // keep each read's requested count below
  std::vector<uint32_t> readRequests;
};

// The PC behind the adapter: how its tick counter moves, how late its sleeps
// end, and what each call into the adapter's driver costs. The ideal host (the
// defaults) is exact to the millisecond and free; a real Windows PC is neither.
struct CallCosts {
  Nanos status = 0;    // status query
  Nanos read = 0;      // read call
  Nanos write = 0;     // write call set-up, before the bytes go out
  Nanos settings = 0;  // list, open, close, line settings, device info, reset line
};

struct HostProfile {
  Nanos tickStep = kMs;     // the tick counter moves in steps of this
  Nanos tickPhase = 0;      // where in a step time 0 falls, 0 to tickStep
  Nanos sleepLateMax = 0;   // Sleep(n) ends n ms later, plus up to this much
  CallCosts cost;
  uint64_t seed = 1;        // draws the sleeps' lateness

  static CallCosts Uniform(Nanos each) { return {each, each, each, each}; }
};

// Exact milliseconds, calls that cost nothing.
HostProfile IdealHost();
// Stock Windows with the timer resolution raised to 1 ms: the tick counter in
// 15.625 ms steps at a phase drawn from `seed`, sleeps up to one period late,
// `perCall` for every driver call (50 us unless told).
HostProfile WindowsHost(uint64_t seed, Nanos perCall = 50000);

// A read asked for more than was queued: on the real library with no
// time-outs that read blocks until the bytes come, possibly for ever. The
// simulator blocks as well; when nothing more can ever arrive it throws this.
struct ReadBlocksForever {
  uint32_t asked;
  size_t queued;
};

struct TimedByte {
  Nanos t;
  uint8_t byte;
};

struct World {
  // --- time ---
  Clock* clock = nullptr;
  uint32_t tickBase = 0;  // HostTickCount at time 0, to test the counter's wrap
  HostProfile host;       // ideal unless a test says otherwise
  uint64_t hostRng = 1;   // state of the lateness draws, seeded by SetHost

  // --- the adapter ---
  bool present = true;
  std::string description = "FT232R USB UART";
  std::string serialNumber = "LMX00001";
  bool echo = true;  // a one-wire line returns every byte the adapter sends
  LineSettings settings;
  Refusals refuse;
  bool open = false;
  uint32_t handleId = 0;  // id of the open handle; stale ids fail
  uint32_t nextHandleId = 1;

  // --- the line and the chip ---
  std::deque<TimedByte> toDevice;  // sent, arriving at the far end at t
  Nanos toDeviceFreeAt = 0;
  std::deque<TimedByte> toHost;  // sent by the far end, arriving at the chip at t
  Nanos toHostFreeAt = 0;
  std::vector<uint8_t> chipBuffer;  // received, not yet sent to the host
  Nanos chipFlushAt = kNever;
  std::deque<uint8_t> hostQueue;  // reached the driver: what a status query reports

  // --- the reset line ---
  bool resetAsserted = false;
  std::vector<std::pair<Nanos, bool>> resetHistory;

  // --- the far end ---
  LinePeer* peer = nullptr;
  uint32_t peerBaudRate = 38400;  // the far end runs 8N1 at this rate
  LineFault* fault = nullptr;
  std::function<void(Nanos, Direction, uint8_t)> trace;
  // Every write call the adapter accepted, with its bytes (benchmarks count retries).
  std::function<void(const uint8_t*, uint32_t)> onWrite;

  LineStats stats;

  // --- timers (scheduled unplugging, device work, scripted bytes) ---
  std::multimap<Nanos, std::function<void()>> timers;

  // Resets everything to a freshly plugged adapter with nothing on the line.
  void Reset(Clock* newClock);

  Nanos Now() const { return clock->Now(); }
  void SetHost(const HostProfile& profile);
  // The tick counter as the host reads it: whole milliseconds, moving in the
  // profile's steps.
  uint32_t TickCount() const;
  uint32_t TickCountAt(Nanos now) const;  // what the counter shows at `now`
  // A host sleep of `ms` milliseconds, ending as late as the profile allows.
  void SleepMs(uint32_t ms);

  // Runs every event due up to t, in time order.
  void AdvanceTo(Nanos t);
  void Advance() { AdvanceTo(Now()); }

  void At(Nanos t, std::function<void()> action) { timers.emplace(t, std::move(action)); }

  // The far end sends bytes; they go on the line no earlier than `ready`, one
  // after another at the far end's byte time.
  void SendToHost(Nanos ready, const uint8_t* bytes, size_t count);
  void SendToHost(Nanos ready, const std::vector<uint8_t>& bytes) {
    SendToHost(ready, bytes.data(), bytes.size());
  }
  // A byte appears in the chip's receive buffer at t, bypassing line timing.
  void InjectAtChip(Nanos t, uint8_t byte);

  void Unplug();  // now
  void Plug();    // now
  void UnplugAt(Nanos t);
  void PlugAt(Nanos t);

  // Nanoseconds one byte takes on the line, from the adapter's settings and
  // from the far end's fixed 8N1 rate.
  Nanos HostByteTime() const;
  Nanos PeerByteTime() const;
  bool LineSettingsMatchPeer() const;

  // --- the D2XX operations as the chip answers them ---
  uint32_t ListDevices(uint32_t* count);
  uint32_t OpenByDescription(const char* text, uint32_t flags, void** handle);
  uint32_t Close(void* handle);
  uint32_t SetFlowControl(void* handle, uint16_t flow, uint8_t xon, uint8_t xoff);
  uint32_t SetDataCharacteristics(void* handle, uint8_t word, uint8_t stop, uint8_t parity);
  uint32_t SetBaudRate(void* handle, uint32_t baud);
  uint32_t SetLatencyTimer(void* handle, uint8_t ms);
  uint32_t SetChars(void* handle, uint8_t event, uint8_t eventOn, uint8_t error, uint8_t errorOn);
  uint32_t GetStatus(void* handle, uint32_t* rx, uint32_t* tx, uint32_t* events);
  uint32_t Read(void* handle, void* buffer, uint32_t count, uint32_t* got);
  uint32_t Write(void* handle, const void* buffer, uint32_t count, uint32_t* written);
  uint32_t GetDeviceInfo(void* handle, uint32_t* type, uint32_t* id, char* serial,
                         char* text);
  uint32_t SetResetLine(void* handle, bool asserted);

 private:
  void Charge(Nanos cost);
  bool Usable(void* handle) const;
  void ChipReceive(Nanos t, uint8_t byte);
  void FlushChip();
  void Deliver(Direction direction, Nanos t, uint8_t byte);

  std::vector<uint8_t> deliverScratch;  // Deliver's buffer, kept for its capacity
};

// The one world the seam bindings use.
World& TheWorld();

// Handle value for an id; the handle carries no pointer into the simulator.
void* HandleFor(uint32_t id);

}  // namespace sim
