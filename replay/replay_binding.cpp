#include "replay/replay_binding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/adapter_raw.h"
#include "host/host_services.h"
#include "link/line_trace.h"

namespace {

const std::vector<TraceEvent>* trace = nullptr;
size_t cursor = 0, stop = 0;
int stopLine = 0;
uint64_t clockMicros = 0;
size_t answered = 0;
int lastReadLine = 0;  // the trace line of the last bytes the run read

// Where the run parts from the trace because of what it read (a changed reply
// byte shows only where the host then acts differently), the bytes it read
// last point at the cause.
std::string AfterLastRead() {
  return lastReadLine > 0 ? " (the last bytes it read came from line " + std::to_string(lastReadLine) + ")" : "";
}
void (*repaintHook)() = nullptr;

std::string Num(uint64_t v) { return std::to_string(v); }

uint32_t ResultNumber(const TraceEvent& e, const char* key) {
  return static_cast<uint32_t>(std::strtoul(e.Result(key).c_str(), nullptr, 10));
}

// The trace's next call, which must be `name` with `arguments`; written bytes
// are compared first, so a changed byte is named with its own line.
const TraceEvent& Expect(const char* name, const TraceFields& arguments,
                         const uint8_t* written = nullptr, uint32_t writtenCount = 0) {
  while (cursor < stop && (*trace)[cursor].kind == TraceEvent::kMark) ++cursor;
  if (cursor >= stop)
    throw ReplayDiverged{stopLine, "the trace's cycle ends here; the run went on to call " +
                                       DescribeCall(name, arguments) + AfterLastRead(), true};
  const TraceEvent& e = (*trace)[cursor];
  if (e.name != name)
    throw ReplayDiverged{e.line, "the trace has " + DescribeCall(e.name, e.arguments) +
                                     "; the run called " + DescribeCall(name, arguments) + AfterLastRead(), false};
  if (written != nullptr) {
    const size_t n = std::min<size_t>(writtenCount, e.bytes.size());
    for (size_t i = 0; i < n; ++i) {
      if (written[i] == e.bytes[i]) continue;
      char what[160];
      std::snprintf(what, sizeof what,
                    "written byte %zu of %u differs: the trace has %02X, the run wrote %02X", i + 1,
                    writtenCount, e.bytes[i], written[i]);
      throw ReplayDiverged{e.LineOfByte(i), what, false};
    }
  }
  for (const auto& [key, value] : arguments) {
    std::string traced;
    bool found = false;
    for (const auto& [k, v] : e.arguments)
      if (k == key) traced = v, found = true;
    if (!found || traced != value)
      throw ReplayDiverged{e.line, std::string(name) + ": the trace has " + key + "=" +
                                       (found ? traced : "(none)") + ", the run " + key + "=" + value, false};
  }
  if (e.arguments.size() != arguments.size())
    throw ReplayDiverged{e.line, "the trace has " + DescribeCall(e.name, e.arguments) +
                                     "; the run called " + DescribeCall(name, arguments), false};
  ++cursor;
  ++answered;
  clockMicros = std::max(clockMicros, e.micros);
  return e;
}

}  // namespace

void ReplayAnswerFrom(const std::vector<TraceEvent>* events, size_t begin, size_t end, int endLine,
                      uint64_t startMicros) {
  trace = events;
  cursor = begin;
  stop = end;
  stopLine = endLine;
  clockMicros = startMicros;
  lastReadLine = 0;
}

size_t ReplayCursor() { return cursor; }
size_t ReplayCallsAnswered() { return answered; }
void ReplaySetRepaintHook(void (*hook)()) { repaintHook = hook; }

// --- the raw adapter operations (link/adapter_raw.h) ---

AdapterStatus RawListDevices(uint32_t* deviceCount) {
  const TraceEvent& e = Expect("AdapterListDevices", {});
  *deviceCount = ResultNumber(e, "count");
  return e.status;
}

AdapterStatus RawOpenByDescription(const char* description, uint32_t selector,
                                       AdapterHandleType* handle) {
  const TraceEvent& e = Expect("AdapterOpenByDescription",
                               {{"description", TraceQuote(description)}, {"selector", Num(selector)}});
  if (e.status == 0) *handle = reinterpret_cast<AdapterHandleType>(1);
  return e.status;
}

AdapterStatus RawClose(AdapterHandleType handle) {
  (void)handle;
  return Expect("AdapterClose", {}).status;
}

AdapterStatus RawSetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon,
                                uint8_t xoff) {
  (void)handle;
  return Expect("FT_SetFlowControl", {{"flow", Num(flowControl)}, {"xon", Num(xon)}, {"xoff", Num(xoff)}}).status;
}

AdapterStatus RawSetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength,
                                        uint8_t stopBits, uint8_t parity) {
  (void)handle;
  return Expect("FT_SetDataCharacteristics",
                {{"word", Num(wordLength)}, {"stop", Num(stopBits)}, {"parity", Num(parity)}})
      .status;
}

AdapterStatus RawSetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  (void)handle;
  return Expect("FT_SetBaudRate", {{"baud", Num(baudRate)}}).status;
}

AdapterStatus RawSetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  (void)handle;
  return Expect("FT_SetLatencyTimer", {{"ms", Num(milliseconds)}}).status;
}

AdapterStatus RawSetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable,
                          uint8_t errorChar, uint8_t errorEnable) {
  (void)handle;
  return Expect("FT_SetChars", {{"event", Num(eventChar)},
                                {"event_on", Num(eventEnable)},
                                {"error", Num(errorChar)},
                                {"error_on", Num(errorEnable)}})
      .status;
}

AdapterStatus RawGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                               uint32_t* eventStatus) {
  (void)handle;
  const TraceEvent& e = Expect("AdapterGetStatus", {});
  *rxQueue = ResultNumber(e, "rx");
  *txQueue = ResultNumber(e, "tx");
  *eventStatus = ResultNumber(e, "events");
  return e.status;
}

AdapterStatus RawRead(AdapterHandleType handle, void* buffer, uint32_t count,
                          uint32_t* bytesRead) {
  (void)handle;
  const TraceEvent& e = Expect("AdapterRead", {{"count", Num(count)}});
  const uint32_t got = std::min<uint32_t>(count, static_cast<uint32_t>(e.bytes.size()));
  if (got > 0) std::memcpy(buffer, e.bytes.data(), got);
  if (!e.byteLines.empty()) lastReadLine = e.byteLines.back().first;
  *bytesRead = got;
  return e.status;
}

AdapterStatus RawWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  (void)handle;
  const TraceEvent& e = Expect("AdapterWrite", {{"count", Num(count)}},
                               static_cast<const uint8_t*>(buffer), count);
  *bytesWritten = ResultNumber(e, "wrote");
  return e.status;
}

AdapterStatus RawGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType,
                                   uint32_t* deviceId, char* serialNumber, char* description,
                                   void* reserved) {
  (void)handle, (void)reserved;
  const TraceEvent& e = Expect("AdapterGetDeviceInfo", {});
  if (e.status == 0) {
    *deviceType = ResultNumber(e, "type");
    *deviceId = ResultNumber(e, "id");
    std::snprintf(serialNumber, 260, "%s", TraceUnquote(e.Result("serial")).c_str());
    std::snprintf(description, 260, "%s", TraceUnquote(e.Result("description")).c_str());
  }
  return e.status;
}

AdapterStatus RawSetResetLine(AdapterHandleType handle) {
  (void)handle;
  return Expect("AdapterSetResetLine", {}).status;
}

AdapterStatus RawClearResetLine(AdapterHandleType handle) {
  (void)handle;
  return Expect("AdapterClearResetLine", {}).status;
}

// A stop is never requested in a replay.
void RawReleaseForStop() {}

// --- the host seam ---

// The logic reads the counter just before its next adapter call (after the
// sleep, if any, that precedes that call), so the best reading of the clock
// is the time the trace gives that call. On a real clock the polls drift by
// fractions of a millisecond and stall now and then; following the trace's
// times, the run sees the windows close where the recorded run saw them.
// The time of the trace's next call, or none when the trace has ended.
static bool NextCallMicros(uint64_t* micros) {
  size_t next = cursor;
  while (next < stop && (*trace)[next].kind == TraceEvent::kMark) ++next;
  if (next >= stop) return false;
  *micros = (*trace)[next].micros;
  return true;
}

uint32_t HostTickCount() {
  uint64_t next = 0;
  if (NextCallMicros(&next)) clockMicros = std::max(clockMicros, next);
  return static_cast<uint32_t>(clockMicros / 1000);
}

// A sleep moves the clock on, but never past the next call: a tick counter
// that moves in steps (GetTickCount's 15.6 ms) reads the same value after
// many 1 ms sleeps, and the trace's times are that counter's.
void HostSleep(uint32_t milliseconds) {
  uint64_t next = 0;
  const uint64_t slept = clockMicros + static_cast<uint64_t>(milliseconds) * 1000;
  clockMicros = NextCallMicros(&next) ? std::max(clockMicros, std::min(slept, next)) : slept;
}

void HostRequestRepaint(void* window) {
  (void)window;
  if (repaintHook != nullptr) repaintHook();
}

int HostAskQuestion(void* owner, const char* text, const char* caption) {
  (void)owner, (void)text, (void)caption;
  return 7;  // No: the cycle never asks; a replay runs cycles only
}

void HostPostCommand(void* window, uint32_t command) { (void)window, (void)command; }
