// A drop-in FTD2XX.dll: the fourteen functions LORMIX imports and the two of
// the device list (FT_CreateDeviceInfoList, FT_GetDeviceInfoDetail), answered
// by simulated FT232R adapters (sim::World, one per adapter) on the real
// clock, with the devices of a named scenario at the far end of each line.
// Placed beside LORMIX.exe it is loaded instead of the vendor's library.
//
// Environment:
//   LORMIX_SIM_SCENARIO  which scenario (sim/scenarios.h); unset: the default.
//                        Every adapter gets its own devices of it.
//   LORMIX_SIM_ADAPTERS  how many adapters, 1 to 32 (unset: 1), with serial
//                        numbers LMX00001, LMX00002 ...; FT_OpenEx opens them
//                        by serial number or by description (the first in
//                        serial order that no process holds)
//   LORMIX_SIM_TRACE     file that receives a device-side trace of the line;
//                        with several adapters FILE.SERIAL per adapter, opened
//                        (appending) when this process first opens it
//   LORMIX_SIM_RESULT    file written with the devices' state when the library
//                        starts, and again whenever a device takes new
//                        firmware; with several adapters FILE.SERIAL per
//                        adapter, written when this process first opens it
//                        and whenever one of its devices takes new firmware
//   LORMIX_SIM_UNPLUGGED folder: an adapter whose serial number names a file
//                        in it is pulled out (its handles fail, listings leave
//                        it out, opens fail) within about 100 ms, in every
//                        process; removing the file plugs it back in, its
//                        devices as they were. Looked at once per adapter per
//                        50 ms at most, on the library's calls.
//   LORMIX_SIM_CALL_COST_US  microseconds every library call takes before it
//                        acts, as a round trip into a real driver does
//                        (default 0)
//
// Each process that loads the library simulates its own adapters, so an
// adapter is used by one process at a time, as real hardware is: while a
// process has it open, a named object "Local\lormix-sim-adapter-SERIAL"
// exists, and every other process lists the adapter as open (flags only, no
// strings, as the vendor's library shows a device open elsewhere) and fails
// to open it (FT_DEVICE_NOT_OPENED).
//
// LORMIX calls the library from its worker thread only; the adapters are
// guarded all the same, so a second caller cannot corrupt them.
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/ftd2xx_api.h"
#include "sim/adapter_table.h"
#include "sim/scenarios.h"
#include "sim/tq410_grammar.h"
#include "sim/world.h"

namespace {

using sim::Direction;
using sim::Nanos;

// Reads the performance counter; WaitUntil sleeps, then yields for the last
// fraction of a millisecond.
struct RealClock final : sim::Clock {
  LARGE_INTEGER frequency{}, start{};
  RealClock() {
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
  }
  Nanos Now() override {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart - start.QuadPart);
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    return ticks / f * 1000000000ull + ticks % f * 1000000000ull / f;
  }
  void WaitUntil(Nanos t) override {
    for (;;) {
      const Nanos now = Now();
      if (now >= t) return;
      const Nanos left = t - now;
      Sleep(left > 2 * sim::kMs ? static_cast<DWORD>(left / sim::kMs - 1) : 0);
    }
  }
};

// Turns what crosses the line into one line of text per burst: a probe, a
// frame (key, command, address), a reply (key, code), or raw bytes.
struct LineTrace {
  FILE* out = nullptr;

  struct Burst {
    bool active = false;
    Direction direction = Direction::kToDevice;
    Nanos first = 0, last = 0;
    std::vector<uint8_t> bytes;  // the first kKeep bytes
    size_t count = 0;
  } burst;
  static constexpr size_t kKeep = 24;
  static constexpr Nanos kGap = 2 * sim::kMs;  // a pause this long ends a burst

  // A probe waits for the next line to say whether it was answered.
  bool probePending = false;
  Nanos probeAt = 0;
  // Repeats of the same text are counted, not printed.
  std::string lastText;
  Nanos lastAt = 0;
  uint64_t repeats = 0;

  void Print(Nanos t, const std::string& text) {
    if (out == nullptr) return;
    if (text == lastText) {
      ++repeats;
      lastAt = t;
      return;
    }
    if (repeats > 0)
      std::fprintf(out, "%9.3f  (the same %llu more times)\n", lastAt / 1e9,
                   static_cast<unsigned long long>(repeats));
    repeats = 0;
    lastText = text;
    lastAt = t;
    std::fprintf(out, "%9.3f  %s\n", t / 1e9, text.c_str());
    std::fflush(out);
  }

  void Emit(Nanos t, const std::string& text, bool isProbe, bool isProbeAnswer) {
    if (probePending) {
      probePending = false;
      if (isProbeAnswer) {
        Print(probeAt, "host > probe              < answered");
        return;
      }
      Print(probeAt, "host > probe              (no answer)");
    }
    if (isProbe) {
      probePending = true;
      probeAt = t;
      return;
    }
    Print(t, text);
  }

  void Event(Nanos t, const std::string& text) {
    FlushBurst();
    Emit(t, "------ " + text, false, false);
  }

  void Byte(Nanos t, Direction direction, uint8_t byte) {
    if (out == nullptr) return;
    if (burst.active && (burst.direction != direction || t - burst.last > kGap)) FlushBurst();
    if (!burst.active) {
      burst.active = true;
      burst.direction = direction;
      burst.first = t;
      burst.bytes.clear();
      burst.count = 0;
    }
    burst.last = t;
    if (burst.bytes.size() < kKeep) burst.bytes.push_back(byte);
    ++burst.count;
  }

  // Ends a burst that has gone quiet (called on every library call).
  void Quiet(Nanos now) {
    if (burst.active && now - burst.last > kGap) FlushBurst();
  }

  void FlushBurst() {
    if (!burst.active) return;
    burst.active = false;
    const auto& b = burst.bytes;
    char text[200];
    bool isProbe = false, isProbeAnswer = false;
    if (burst.direction == Direction::kToDevice) {
      if (burst.count == 5 && std::equal(b.begin(), b.end(), tq410::kProbe)) {
        isProbe = true;
        std::snprintf(text, sizeof text, "host > probe");
      } else if (b[0] == tq410::kCommandLead && b.size() >= 5) {
        const unsigned length = b[3] | b[4] << 8;
        std::string what;
        switch (b[2]) {
          case tq410::kGetInfo: what = "get-info"; break;
          case tq410::kBridge: what = "bridge"; break;
          case tq410::kWrite: what = "write block"; break;
          case tq410::kWriteLong: what = "write block (erase)"; break;
          case tq410::kWriteR5: what = "write block (R5)"; break;
          case tq410::kCommit: what = "commit"; break;
          default: {
            char c[16];
            std::snprintf(c, sizeof c, "command %02X", b[2]);
            what = c;
          }
        }
        if (b[2] >= tq410::kWrite && b[2] <= tq410::kWriteR5 && b.size() >= 9) {
          char at[24];
          std::snprintf(at, sizeof at, " @%06X", static_cast<unsigned>(b[5] | b[6] << 8 | b[7] << 16 | b[8] << 24));
          what += at;
        }
        std::snprintf(text, sizeof text, "host > frame key %02X %-26s %5zu bytes%s", b[1], what.c_str(),
                      burst.count, burst.count == length ? "" : " (length field differs)");
      } else {
        std::snprintf(text, sizeof text, "host > %zu bytes %02X ...", burst.count, b[0]);
      }
    } else {
      if (burst.count == 2 && b[0] == tq410::kProbeAnswer[0] && b[1] == tq410::kProbeAnswer[1]) {
        isProbeAnswer = true;
        std::snprintf(text, sizeof text, "       < probe answer");
      } else if (b[0] == tq410::kReplyLead && b.size() >= 5) {
        const uint8_t key = b[1];
        auto plain = [&](size_t i) { return static_cast<uint8_t>(static_cast<uint8_t>(b[i] + 0x5D) ^ key); };
        char code[64];
        std::snprintf(code, sizeof code, "%c%c", plain(3), plain(4));
        if (plain(4) == tq410::kCodeInfo && b.size() >= 3 + 11) {
          std::snprintf(code + 2, sizeof code - 2, " codeH %02X%02X codeB %02X%02X codeS %02X%02X", plain(7),
                        plain(6), plain(10), plain(9), plain(13), plain(12));
        }
        std::snprintf(text, sizeof text, "       < reply key %02X %s", key, code);
      } else {
        std::snprintf(text, sizeof text, "       < %zu bytes %02X ...", burst.count, b[0]);
      }
    }
    Emit(burst.first, text, isProbe, isProbeAnswer);
  }
};

// What one adapter leaves behind: its line trace and its devices' state.
struct AdapterOutput {
  LineTrace trace;
  std::string resultPath;
  uint64_t resultGeneration = ~0ull;
};

// Claims through a named object per serial number, so that every process
// using the library (each simulating its own adapters) sees an adapter open
// in another as open, as with real hardware; the object lives while a
// process holds a handle to it, and dies with the process. Pulled-out
// adapters are files named after their serial numbers in
// LORMIX_SIM_UNPLUGGED.
struct WindowsAdapterHost final : sim::AdapterHost {
  std::map<std::string, HANDLE> held;
  std::string unpluggedDir;

  static std::string ObjectName(const std::string& serial) { return "Local\\lormix-sim-adapter-" + serial; }

  bool Claim(const std::string& serial) override {
    // A listing process looks at the object for a moment; a holder keeps it
    // for the whole update. Two short retries tell the two apart.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) Sleep(2);
      HANDLE object = CreateMutexA(nullptr, FALSE, ObjectName(serial).c_str());
      if (object == nullptr) return false;
      if (GetLastError() != ERROR_ALREADY_EXISTS) {
        held[serial] = object;
        return true;
      }
      CloseHandle(object);
    }
    return false;
  }
  void Release(const std::string& serial) override {
    const auto found = held.find(serial);
    if (found == held.end()) return;
    CloseHandle(found->second);
    held.erase(found);
  }
  bool HeldElsewhere(const std::string& serial) override {
    HANDLE object = OpenMutexA(SYNCHRONIZE, FALSE, ObjectName(serial).c_str());
    if (object == nullptr) return false;
    CloseHandle(object);
    return true;
  }
  bool PulledOut(const std::string& serial) override {
    if (unpluggedDir.empty()) return false;
    return GetFileAttributesA((unpluggedDir + "\\" + serial).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

struct Simulation {
  RealClock clock;
  sim::AdapterTable table;
  WindowsAdapterHost host;
  bool usable = false;  // false: unknown scenario or adapter count, the library refuses to list
  bool several = false;  // more than one adapter: the outputs go to FILE.SERIAL
  std::string scenarioName;
  std::string tracePath;
  std::vector<AdapterOutput> outputs;  // one per adapter
};

std::mutex simLock;
Simulation* simulation = nullptr;  // made on first use, never freed: the worker
                                   // may still be inside the library at exit

std::string Environment(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// With one adapter from the start; with several only once this process has
// opened the adapter, so that a process that merely lists them overwrites
// nothing of the process using it.
void WriteResult(Simulation& s, size_t i) {
  AdapterOutput& out = s.outputs[i];
  const sim::SimAdapter& a = *s.table.adapters[i];
  if (out.resultPath.empty() || a.scenario == nullptr || (s.several && !a.opened)) return;
  const uint64_t generation = sim::ScenarioGeneration(*a.scenario);
  if (generation == out.resultGeneration) return;
  out.resultGeneration = generation;
  FILE* f = std::fopen(out.resultPath.c_str(), "w");
  if (f == nullptr) return;
  for (const std::string& line : sim::DescribeDevices(*a.scenario)) std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// With several adapters an adapter's trace opens when this process first
// opens the adapter, appending: the processes that take turns on it each add
// their part.
void OpenTrace(Simulation& s, size_t i, const char* mode) {
  AdapterOutput& out = s.outputs[i];
  if (s.tracePath.empty() || out.trace.out != nullptr) return;
  const std::string path = s.several ? s.tracePath + "." + s.table.adapters[i]->world.serialNumber : s.tracePath;
  out.trace.out = std::fopen(path.c_str(), mode);
  sim::World& w = s.table.adapters[i]->world;
  out.trace.Event(s.several ? w.Now() : 0, "scenario " + s.scenarioName);
}

Simulation& TheSimulation() {
  if (simulation != nullptr) return *simulation;
  auto* s = new Simulation;
  s->host.unpluggedDir = Environment("LORMIX_SIM_UNPLUGGED");
  const std::string countText = Environment("LORMIX_SIM_ADAPTERS");
  char* end = nullptr;
  const unsigned long count = countText.empty() ? 1 : std::strtoul(countText.c_str(), &end, 10);
  const bool countOk = countText.empty() || (end != nullptr && *end == '\0' && count >= 1 && count <= sim::kMaxAdapters);
  s->several = countOk && count > 1;
  const std::string name = Environment("LORMIX_SIM_SCENARIO");
  s->scenarioName = name.empty() ? sim::ScenarioList().front().name : name;
  const bool known = s->table.Start(countOk ? count : 1, &s->clock, name.c_str(), &s->host);
  s->usable = known && countOk;
  s->outputs.resize(s->table.adapters.size());
  const std::string cost = Environment("LORMIX_SIM_CALL_COST_US");
  for (auto& a : s->table.adapters) {
    if (!cost.empty()) {
      // Only the calls' cost: the program's own tick and sleeps are Windows'.
      sim::HostProfile host;
      host.cost = sim::HostProfile::Uniform(std::strtoull(cost.c_str(), nullptr, 10) * 1000);
      a->world.SetHost(host);
    }
  }
  s->tracePath = Environment("LORMIX_SIM_TRACE");
  const std::string resultPath = Environment("LORMIX_SIM_RESULT");
  for (size_t i = 0; i < s->outputs.size(); ++i) {
    AdapterOutput& out = s->outputs[i];
    sim::SimAdapter& a = *s->table.adapters[i];
    if (!resultPath.empty()) out.resultPath = s->several ? resultPath + "." + a.world.serialNumber : resultPath;
    if (a.scenario == nullptr) continue;
    LineTrace* trace = &out.trace;
    a.world.trace = [trace](Nanos t, Direction d, uint8_t byte) { trace->Byte(t, d, byte); };
    sim::SetScenarioNotes(*a.scenario, [trace](Nanos t, const std::string& text) { trace->Event(t, text); });
  }
  if (!countOk) {
    std::fprintf(stderr, "FTD2XX.dll (simulated): LORMIX_SIM_ADAPTERS=\"%s\" is not a number from 1 to %zu\n",
                 countText.c_str(), sim::kMaxAdapters);
  } else if (!known) {
    std::string known;
    for (const auto& info : sim::ScenarioList()) known += std::string(" ") + info.name;
    if (!s->several && !s->tracePath.empty()) s->outputs[0].trace.out = std::fopen(s->tracePath.c_str(), "w");
    s->outputs[0].trace.Event(0, "unknown scenario \"" + name + "\"; known:" + known);
    std::fprintf(stderr, "FTD2XX.dll (simulated): unknown scenario \"%s\"; known:%s\n", name.c_str(),
                 known.c_str());
  } else if (!s->several) {
    OpenTrace(*s, 0, "w");
  }
  if (s->usable) WriteResult(*s, 0);
  simulation = s;
  return *s;
}

// After every call: the worlds brought up to now, the scenarios reacting, the
// traces and results catching up.
void Settle(Simulation& s) {
  if (!s.usable) return;
  s.table.Settle();
  for (size_t i = 0; i < s.outputs.size(); ++i) {
    s.outputs[i].trace.Quiet(s.table.adapters[i]->world.Now());
    WriteResult(s, i);
  }
}

// Runs one library call on the adapters as a whole (listing, opening).
template <typename Operation>
d2xx::Status Call(Operation operation) {
  std::lock_guard<std::mutex> hold(simLock);
  Simulation& s = TheSimulation();
  const d2xx::Status status = operation(s);
  Settle(s);
  return status;
}

// The adapter that answers for a handle, with its outputs.
struct Target {
  Simulation& s;
  sim::World& world;
  LineTrace& trace;
};

// Runs one library call on the adapter that gave out `handle`.
template <typename Operation>
d2xx::Status CallOn(d2xx::Handle handle, Operation operation) {
  std::lock_guard<std::mutex> hold(simLock);
  Simulation& s = TheSimulation();
  const size_t i = s.table.Owner(handle);
  if (s.usable) s.table.WatchPull(i);
  Target target{s, s.table.adapters[i]->world, s.outputs[i].trace};
  const d2xx::Status status = operation(target);
  Settle(s);
  return status;
}

std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Notes a setting in the trace, with its outcome.
d2xx::Status Setting(Target& t, d2xx::Status status, const std::string& what) {
  t.trace.Event(t.world.Now(), what + (status == kAdapterOk ? "" : Format(": refused (%u)", status)));
  return status;
}

}  // namespace

namespace d2xx {

extern "C" {

// Not an adapter function: tells lormix-cli.exe's --simulate that this is the
// simulated library. Returns 1.
__declspec(dllexport) int LormixSimulatedLibrary() { return 1; }

Status D2XX_CALL FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
  (void)arg2;
  return Call([&](Simulation& s) -> Status {
    if (!s.usable) return kAdapterIoError;
    // Only the device count is simulated.
    if (flags != kListNumberOnly || arg1 == nullptr) return kAdapterInvalidParameter;
    return s.table.CountPresent(static_cast<uint32_t*>(arg1));
  });
}

// By description (the first adapter in serial order that no process holds)
// or by serial number.
Status D2XX_CALL FT_OpenEx(void* arg1, uint32_t flags, Handle* handle) {
  return Call([&](Simulation& s) -> Status {
    if (handle == nullptr) return kAdapterInvalidParameter;
    const char* text = static_cast<const char*>(arg1);
    size_t which = 0;
    Status status = kAdapterNotFound;
    if (flags == kOpenBySerialNumber) {
      status = s.table.OpenBySerial(text, handle, &which);
      if (status != kAdapterOk)  // noted where the adapter's own trace is open
        for (size_t i = 0; i < s.table.adapters.size(); ++i)
          if (text != nullptr && s.table.adapters[i]->world.serialNumber == text) which = i;
    } else if (flags == kOpenByDescription) {
      status = s.table.OpenByDescription(text, handle, &which);
    }
    if (status == kAdapterOk) OpenTrace(s, which, s.several ? "a" : "w");
    s.outputs[which].trace.Event(s.table.adapters[which]->world.Now(),
                                 status == kAdapterOk ? "adapter opened" : "adapter not opened");
    return status;
  });
}

Status D2XX_CALL FT_Close(Handle handle) {
  return CallOn(handle, [&](Target& t) -> Status {
    const Status status = t.world.Close(handle);
    if (status == kAdapterOk) t.trace.Event(t.world.Now(), "adapter closed");
    return status;
  });
}

Status D2XX_CALL FT_SetFlowControl(Handle handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  return CallOn(handle, [&](Target& t) {
    return Setting(t, t.world.SetFlowControl(handle, flowControl, xon, xoff), Format("flow control %u", flowControl));
  });
}

Status D2XX_CALL FT_SetDataCharacteristics(Handle handle, uint8_t wordLength, uint8_t stopBits,
                                           uint8_t parity) {
  return CallOn(handle, [&](Target& t) {
    return Setting(t, t.world.SetDataCharacteristics(handle, wordLength, stopBits, parity),
                   Format("data bits %u, stop-bit code %u, parity code %u", wordLength, stopBits, parity));
  });
}

Status D2XX_CALL FT_SetBaudRate(Handle handle, uint32_t baudRate) {
  return CallOn(handle, [&](Target& t) {
    return Setting(t, t.world.SetBaudRate(handle, baudRate), Format("baud rate %u", baudRate));
  });
}

Status D2XX_CALL FT_SetLatencyTimer(Handle handle, uint8_t milliseconds) {
  return CallOn(handle, [&](Target& t) {
    return Setting(t, t.world.SetLatencyTimer(handle, milliseconds), Format("latency timer %u ms", milliseconds));
  });
}

Status D2XX_CALL FT_SetChars(Handle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                             uint8_t errorEnable) {
  return CallOn(handle, [&](Target& t) {
    return Setting(t, t.world.SetChars(handle, eventChar, eventEnable, errorChar, errorEnable),
                   Format("event character %02X %s, error character %02X %s", eventChar,
                          eventEnable ? "on" : "off", errorChar, errorEnable ? "on" : "off"));
  });
}

Status D2XX_CALL FT_GetStatus(Handle handle, uint32_t* rxQueue, uint32_t* txQueue, uint32_t* eventStatus) {
  return CallOn(handle, [&](Target& t) -> Status {
    if (rxQueue == nullptr || txQueue == nullptr || eventStatus == nullptr) return kAdapterInvalidParameter;
    return t.world.GetStatus(handle, rxQueue, txQueue, eventStatus);
  });
}

Status D2XX_CALL FT_Read(Handle handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  return CallOn(handle, [&](Target& t) -> Status {
    if (buffer == nullptr || bytesRead == nullptr) return kAdapterInvalidParameter;
    try {
      return t.world.Read(handle, buffer, count, bytesRead);
    } catch (const sim::ReadBlocksForever& fault) {
      // The vendor's library would hang here for ever: say so loudly.
      const std::string text = Format("FAULT: read of %u bytes with %zu queued would block for ever",
                                      fault.asked, fault.queued);
      t.trace.Event(t.world.Now(), text);
      std::fprintf(stderr, "FTD2XX.dll (simulated): %s\n", text.c_str());
      *bytesRead = 0;
      return kAdapterIoError;
    }
  });
}

Status D2XX_CALL FT_Write(Handle handle, void* buffer, uint32_t count, uint32_t* bytesWritten) {
  return CallOn(handle, [&](Target& t) -> Status {
    if (buffer == nullptr || bytesWritten == nullptr) return kAdapterInvalidParameter;
    return t.world.Write(handle, buffer, count, bytesWritten);
  });
}

Status D2XX_CALL FT_GetDeviceInfo(Handle handle, uint32_t* deviceType, uint32_t* deviceId, char* serialNumber,
                                  char* description, void* reserved) {
  (void)reserved;
  return CallOn(handle, [&](Target& t) {
    return t.world.GetDeviceInfo(handle, deviceType, deviceId, serialNumber, description);
  });
}

Status D2XX_CALL FT_SetDtr(Handle handle) {
  return CallOn(handle, [&](Target& t) {
    const Status status = t.world.SetResetLine(handle, true);
    t.trace.Event(t.world.Now(), "DTR set: reset held");
    return status;
  });
}

Status D2XX_CALL FT_ClrDtr(Handle handle) {
  return CallOn(handle, [&](Target& t) {
    const Status status = t.world.SetResetLine(handle, false);
    t.trace.Event(t.world.Now(), "DTR cleared: reset released");
    return status;
  });
}

// The device list, for lormix-cli.exe's list and supervisor: not among the
// fourteen LORMIX.exe imports, so exported here rather than through the
// import library's .def (the binding looks them up at run time).
__declspec(dllexport) Status D2XX_CALL FT_CreateDeviceInfoList(uint32_t* deviceCount) {
  return Call([&](Simulation& s) -> Status {
    if (!s.usable) return kAdapterIoError;
    if (deviceCount == nullptr) return kAdapterInvalidParameter;
    return s.table.CreateList(deviceCount);
  });
}

__declspec(dllexport) Status D2XX_CALL FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* deviceType,
                                                              uint32_t* deviceId, uint32_t* locationId,
                                                              char* serialNumber, char* description,
                                                              Handle* handle) {
  return Call([&](Simulation& s) -> Status {
    if (!s.usable) return kAdapterIoError;
    return s.table.ListDetail(index, flags, deviceType, deviceId, locationId, serialNumber, description, handle);
  });
}

}  // extern "C"

}  // namespace d2xx
