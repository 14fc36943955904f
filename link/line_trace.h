// The line trace: every adapter call the update logic makes,
// with the bytes it wrote and read, the reset line and the time, as plain text
// (docs/line-trace.md). A trace taken on hardware replays against the logic
// (replay/), so a field run becomes a test.
//
// The adapter layer (link/adapter_layer.cpp) reports each call, right after
// the binding made it, through the Trace* functions below, for every binding
// alike. They cost one test of a flag until a trace file is open or a
// listener is set.
#pragma once
#include <cstdint>
#include <string>

#include "link/adapter_ops.h"

// The first line of every run's part of a trace file.
constexpr char kTraceHeader[] = "# lormix line trace 1";
// Written when a run appends to a file whose last line a killed run left
// cut: the line above it is incomplete.
constexpr char kTraceCutMark[] = "# the line above was cut short";

// Opens `path` for the trace, appending to what earlier runs wrote, and
// writes the header (kTraceHeader and the time). The origin of the times is
// the clock's reading now, rounded down to a whole millisecond. Returns "" on
// success, otherwise a one-line reason.
std::string TraceOpenFile(const char* path);

// Flushes and closes the trace file; the listener stays. Safe when none is open.
void TraceCloseFile();

// "" while every write to the trace file went in; otherwise, from the first
// failed write on (the file is then closed, and ends there), a one-line
// reason naming the file and the fix. Cleared by TraceOpenFile.
std::string TraceFileError();

// The clock of the times, in microseconds from any origin. Default: the
// system's monotonic clock. The simulator's binding sets its virtual clock.
void TraceSetClock(uint64_t (*nowMicros)());

// An in-process observer of the calls, told in typed values (the update
// record counts retried frames and takes the adapter's serial number from
// them); the text of a trace line is made only for a file. Any member may be
// null. Null: none.
struct TraceListener {
  void (*onResetLine)(bool asserted, AdapterStatus status);
  // On success only: a failed query leaves buffers that are not the adapter's.
  void (*onDeviceInfo)(const char* serialNumber, const char* description);
  void (*onWrite)(const uint8_t* bytes, uint32_t count, AdapterStatus status);
};
void TraceSetListener(const TraceListener* listener);

// True while a trace file is open or a listener is set.
bool TraceActive();

// A note from the front end (an "M" line), e.g. where a cycle starts and ends.
void TraceMark(const char* text);

// Marks the front end writes around each update cycle; the replayer runs one
// cycle per pair. `adapterOpen`: the logic's AdapterHandle was not null when
// the cycle started (its first act is then to close it).
void TraceCycleStart(bool adapterOpen);
void TraceCycleEnd(int result);

// --- what the adapter layer calls, once per operation, after making it ---
// The outputs are passed as they go back to the logic.
// Called first thing in each operation: the call's line then
// carries the time it began, which is when the logic last read its clock. A
// call that takes time on real hardware (a status query waiting on the USB
// bus) would otherwise look later than the logic saw it.
void TraceBegin();

// The host binding's tick counter was read at `micros` (on the trace's
// clock), on this thread: the next call's line carries that time rather than
// the moment the call began a few microseconds later, so a replay reads the
// millisecond the recorded run read even when a boundary fell in between.
// TraceClockForget: a sleep came after the read, and the call's own time counts.
void TraceClockRead(uint64_t micros);
void TraceClockForget();

void TraceListDevices(AdapterStatus status, uint32_t count);
void TraceOpenByDescription(AdapterStatus status, const char* description, uint32_t selector);
void TraceAdapterClose(AdapterStatus status);
void TraceSetFlowControl(AdapterStatus status, uint16_t flowControl, uint8_t xon, uint8_t xoff);
void TraceSetDataCharacteristics(AdapterStatus status, uint8_t wordLength, uint8_t stopBits,
                                 uint8_t parity);
void TraceSetBaudRate(AdapterStatus status, uint32_t baudRate);
void TraceSetLatencyTimer(AdapterStatus status, uint8_t milliseconds);
void TraceSetChars(AdapterStatus status, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                   uint8_t errorEnable);
void TraceGetStatus(AdapterStatus status, uint32_t rxQueue, uint32_t txQueue, uint32_t events);
// `bytes` holds what was read: `bytesRead` of them.
void TraceRead(AdapterStatus status, uint32_t count, const void* bytes, uint32_t bytesRead);
// `bytes` holds all `count` bytes the logic handed over, whatever was taken.
void TraceWrite(AdapterStatus status, const void* bytes, uint32_t count, uint32_t bytesWritten);
void TraceGetDeviceInfo(AdapterStatus status, uint32_t deviceType, uint32_t deviceId,
                        const char* serialNumber, const char* description);
// The reset line: asserted for AdapterSetResetLine, not for AdapterClearResetLine.
void TraceReset(AdapterStatus status, bool asserted);

// The generic forms the typed calls above use. `arguments` and `results` are
// space-separated key=value fields (either may be empty).
void TraceCall(const char* call, const char* arguments, AdapterStatus status, const char* results);
void TraceBytes(bool toDevice, const void* bytes, uint32_t count);

// A text as the trace quotes it: in double quotes, with \", \\ and \xNN for
// bytes outside printable ASCII. The replayer quotes the run's texts the same way.
std::string TraceQuote(const char* text);
