/*
 * Turns adapter calls into text lines and appends them to one open file. The typed functions
 * format a call's values as key=value fields and pass them to TraceCall, which writes the "C"
 * line; reads and writes add hex lines through TraceBytes, and TraceMark writes "M" lines.
 * TraceBegin comes before the call it times and leaves its start time for TraceCall to use up. A
 * null traceFile means no file is open, and a failed write ends in GiveUp, which makes it null in
 * the middle of a run. A listener is served separately and goes on without a file.
 */
#include "link/line_trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

FILE* traceFile = nullptr;
std::string tracePath;
std::string traceError;  // why the file was given up, "" while it is fine
// A whole millisecond, so the milliseconds in the trace change at the same instant as the clock's
// own.
uint64_t originMicros = 0;
uint64_t (*clockMicros)() = nullptr;
const TraceListener* listener = nullptr;
// Kept equal to the test in UpdateActive, which has to run after a change of either pointer.
bool active = false;

constexpr uint32_t kBytesPerLine = 32;

uint64_t SteadyMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t NowMicros() { return clockMicros != nullptr ? clockMicros() : SteadyMicros(); }

void UpdateActive() { active = traceFile != nullptr || listener != nullptr; }

// A write that failed (disk full, a file size limit) ends the file there:
// whatever follows would be missing parts. The front end reports it.
void GiveUp(int error) {
  if (traceError.empty())
    traceError = "the line trace " + tracePath + " could not be written: " + std::strerror(error) +
                 "; it ends there: free space on its disk or give another --trace file";
  std::fclose(traceFile);
  traceFile = nullptr;
  UpdateActive();
}

void CheckWritten() {
  // The stream's error flag stays set once raised, so one check after several prints covers them
  // all. The null test matters after GiveUp, when the stream is already closed.
  if (traceFile != nullptr && std::ferror(traceFile)) GiveUp(errno);
}

// When the call being traced began (TraceBegin), for its C line.
bool callBegan = false;
// Holds a time only while callBegan is true.
uint64_t callBeganMicros = 0;

// "<ms>.<µs> " since the origin; every line starts with it.
void PutTime(uint64_t now = NowMicros()) {
  // A clock behind the origin gives 0; the unsigned subtraction would otherwise wrap to a huge
  // time.
  const uint64_t t = now >= originMicros ? now - originMicros : 0;
  // The padding keeps the fraction right: 12345 µs prints as "12.345", 12007 µs as "12.007".
  std::fprintf(traceFile, "%llu.%03llu ", static_cast<unsigned long long>(t / 1000),
               static_cast<unsigned long long>(t % 1000));
}

}  // namespace

std::string TraceOpenFile(const char* path) {
  // An earlier file is ended first, so its last lines are flushed and its stream is not leaked.
  TraceCloseFile();
  // Appended to: a production line keeps one trace a day, and a restart
  // after a crash must not wipe the incident. Binary: the same bytes on
  // every system.
  FILE* file = std::fopen(path, "a+b");
  if (file == nullptr)
    return std::string("cannot open the trace file ") + path + ": " + std::strerror(errno);
  traceFile = file;
  tracePath = path;
  traceError.clear();
  // A clock at 1234567 µs gives the origin 1234000, so a line written at that moment reads 0.567.
  originMicros = NowMicros() / 1000 * 1000;
  // A killed run may have left half a line: it is ended, and marked so the
  // reader leaves it out.
  if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) > 0 && std::fseek(file, -1, SEEK_END) == 0 &&
      std::fgetc(file) != '\n') {
    // The fgetc above was a read, and C requires a repositioning before the same stream is
    // written.
    std::fseek(file, 0, SEEK_END);
    std::fprintf(file, "\n%s\n", kTraceCutMark);
  }
  const std::time_t wall = std::time(nullptr);
  char stamp[32] = "?";
  if (const std::tm* utc = std::gmtime(&wall)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", utc);
  std::fprintf(traceFile, "%s\n# opened %s; times in ms since then\n", kTraceHeader, stamp);
  // Flushed here so that a file which cannot be written is reported by this call, not by a later
  // trace line.
  if (std::fflush(traceFile) != 0 || std::ferror(traceFile)) {
    // Copied before fclose, which may change errno.
    const std::string why = std::strerror(errno);
    std::fclose(traceFile);
    // The active flag needs no update: TraceCloseFile left it showing the listener alone, and this
    // file was not counted yet.
    traceFile = nullptr;
    return std::string("cannot write the trace file ") + path + ": " + why;
  }
  UpdateActive();
  return "";
}

void TraceCloseFile() {
  if (traceFile != nullptr) {
    const bool failed = std::fflush(traceFile) != 0 || std::ferror(traceFile);
    // Saved at once, before another library call can overwrite it.
    const int error = errno;
    if (failed) {
      // GiveUp closes the stream itself, so falling through would close it twice.
      GiveUp(error);
      return;
    }
    std::fclose(traceFile);
  }
  traceFile = nullptr;
  UpdateActive();
}

std::string TraceFileError() { return traceError; }

// Null goes back to the steady clock. The origin is not taken again, so set the clock before
// TraceOpenFile: times from a different clock would be measured against the old one's origin.
void TraceSetClock(uint64_t (*nowMicros)()) { clockMicros = nowMicros; }

void TraceSetListener(const TraceListener* newListener) {
  // Only the pointer is kept: the listener must stay alive until another one or null is set.
  listener = newListener;
  UpdateActive();
}

bool TraceActive() { return active; }

void TraceMark(const char* text) {
  if (traceFile == nullptr) return;
  PutTime();
  std::fprintf(traceFile, "M %s\n", text);
  // A trace is what is left after a crash: marks are where it is complete.
  if (std::fflush(traceFile) != 0) GiveUp(errno);
  CheckWritten();
}

void TraceCycleStart(bool adapterOpen) {
  TraceMark(adapterOpen ? "cycle-start adapter=open" : "cycle-start adapter=closed");
}

void TraceCycleEnd(int result) {
  // The longest text, with -2147483648, takes 28 characters and the terminator.
  char text[48];
  std::snprintf(text, sizeof text, "cycle-end result=%d", result);
  TraceMark(text);
}

namespace {
// Per thread: only the logic's thread traces, and another thread's clock
// reads (a display) must not stamp its calls.
thread_local bool clockReadPending = false;
thread_local uint64_t clockReadMicros = 0;
}  // namespace

void TraceClockRead(uint64_t micros) {
  // A later read replaces an earlier one, so the call gets the last reading before it.
  clockReadPending = true;
  clockReadMicros = micros;
}

void TraceClockForget() { clockReadPending = false; }

void TraceBegin() {
  const bool read = clockReadPending;
  // Cleared even without a file, so an old reading cannot stamp a call made after one is opened.
  clockReadPending = false;
  if (traceFile == nullptr) return;
  callBegan = true;
  // With the origin at 0, a clock read at 1999 µs and a call begun at 2001 µs, the line says
  // 1.999: the logic saw millisecond 1, not 2.
  callBeganMicros = read ? clockReadMicros : NowMicros();
}

void TraceCall(const char* call, const char* arguments, AdapterStatus status, const char* results) {
  const bool began = callBegan;
  // Used up by one line: a call without its own TraceBegin gets the current time instead of the
  // previous call's.
  callBegan = false;
  if (traceFile == nullptr) return;
  PutTime(began ? callBeganMicros : NowMicros());
  // A separating space is printed only before a field that is not empty, as in "C FT_SetBaudRate
  // baud=9600 -> 0".
  std::fprintf(traceFile, "C %s%s%s -> %u%s%s\n", call, arguments[0] ? " " : "", arguments,
               static_cast<unsigned>(status), results[0] ? " " : "", results);
  CheckWritten();
}

void TraceBytes(bool toDevice, const void* bytes, uint32_t count) {
  if (traceFile == nullptr) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // 70 bytes make lines of 32, 32 and 6; a count of 0 writes none. Each line carries the time it
  // is written, not the call's.
  for (uint32_t i = 0; i < count; i += kBytesPerLine) {
    PutTime();
    std::fputc(toDevice ? '>' : '<', traceFile);
    for (uint32_t k = i; k < count && k < i + kBytesPerLine; ++k) std::fprintf(traceFile, " %02X", p[k]);
    std::fputc('\n', traceFile);
  }
  CheckWritten();
}

std::string TraceQuote(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for control
    // characters and print as FFFFFFC3.
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += static_cast<char>(u);
    }
  }
  return out + "\"";
}

// --- the typed forms ---

void TraceListDevices(AdapterStatus status, uint32_t count) {
  // Tested here as well as in TraceCall, to spare the formatting when no file is open.
  if (traceFile == nullptr) return;
  char results[32];
  std::snprintf(results, sizeof results, "count=%u", count);
  TraceCall("AdapterListDevices", "", status, results);
}

void TraceOpenByDescription(AdapterStatus status, const char* description, uint32_t selector) {
  if (traceFile == nullptr) return;
  // A string instead of a fixed buffer, because the description has no length limit and quoting
  // can make a byte four characters.
  const std::string arguments = "description=" + TraceQuote(description != nullptr ? description : "") +
                                " selector=" + std::to_string(selector);
  TraceCall("AdapterOpenByDescription", arguments.c_str(), status, "");
}

void TraceAdapterClose(AdapterStatus status) {
  if (traceFile == nullptr) return;
  TraceCall("AdapterClose", "", status, "");
  // TraceCall may have given the file up, hence the second test. The flush puts the session's
  // lines on disk even if the run dies later.
  if (traceFile != nullptr && std::fflush(traceFile) != 0) GiveUp(errno);
}

void TraceSetFlowControl(AdapterStatus status, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  if (traceFile == nullptr) return;
  char arguments[64];
  std::snprintf(arguments, sizeof arguments, "flow=%u xon=%u xoff=%u", flowControl, xon, xoff);
  TraceCall("FT_SetFlowControl", arguments, status, "");
}

void TraceSetDataCharacteristics(AdapterStatus status, uint8_t wordLength, uint8_t stopBits,
                                 uint8_t parity) {
  if (traceFile == nullptr) return;
  char arguments[64];
  std::snprintf(arguments, sizeof arguments, "word=%u stop=%u parity=%u", wordLength, stopBits, parity);
  TraceCall("FT_SetDataCharacteristics", arguments, status, "");
}

void TraceSetBaudRate(AdapterStatus status, uint32_t baudRate) {
  if (traceFile == nullptr) return;
  char arguments[32];
  std::snprintf(arguments, sizeof arguments, "baud=%u", baudRate);
  TraceCall("FT_SetBaudRate", arguments, status, "");
}

void TraceSetLatencyTimer(AdapterStatus status, uint8_t milliseconds) {
  if (traceFile == nullptr) return;
  char arguments[32];
  std::snprintf(arguments, sizeof arguments, "ms=%u", milliseconds);
  TraceCall("FT_SetLatencyTimer", arguments, status, "");
}

void TraceSetChars(AdapterStatus status, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                   uint8_t errorEnable) {
  if (traceFile == nullptr) return;
  char arguments[80];
  std::snprintf(arguments, sizeof arguments, "event=%u event_on=%u error=%u error_on=%u", eventChar,
                eventEnable, errorChar, errorEnable);
  TraceCall("FT_SetChars", arguments, status, "");
}

void TraceGetStatus(AdapterStatus status, uint32_t rxQueue, uint32_t txQueue, uint32_t events) {
  if (traceFile == nullptr) return;
  char results[64];
  std::snprintf(results, sizeof results, "rx=%u tx=%u events=%u", rxQueue, txQueue, events);
  TraceCall("AdapterGetStatus", "", status, results);
}

void TraceRead(AdapterStatus status, uint32_t count, const void* bytes, uint32_t bytesRead) {
  if (traceFile == nullptr) return;
  char arguments[32], results[32];
  std::snprintf(arguments, sizeof arguments, "count=%u", count);
  std::snprintf(results, sizeof results, "got=%u", bytesRead);
  TraceCall("AdapterRead", arguments, status, results);
  // Only what was read: the buffer beyond bytesRead holds nothing from the device.
  TraceBytes(false, bytes, bytesRead);
}

void TraceWrite(AdapterStatus status, const void* bytes, uint32_t count, uint32_t bytesWritten) {
  // Tests the flag, not the file, because a listener alone must still be told.
  if (!active) return;
  if (listener != nullptr && listener->onWrite != nullptr)
    listener->onWrite(static_cast<const uint8_t*>(bytes), count, status);
  if (traceFile == nullptr) return;
  char arguments[32], results[32];
  std::snprintf(arguments, sizeof arguments, "count=%u", count);
  std::snprintf(results, sizeof results, "wrote=%u", bytesWritten);
  TraceCall("AdapterWrite", arguments, status, results);
  // All bytes handed over are listed, even after a short write: count=70 wrote=64 is followed by
  // 70 bytes.
  TraceBytes(true, bytes, count);
}

void TraceGetDeviceInfo(AdapterStatus status, uint32_t deviceType, uint32_t deviceId,
                        const char* serialNumber, const char* description) {
  if (!active) return;
  // A failed query leaves the buffers as they were: they are not the adapter's.
  const bool ok = status == 0;
  if (ok && listener != nullptr && listener->onDeviceInfo != nullptr)
    listener->onDeviceInfo(serialNumber != nullptr ? serialNumber : "", description != nullptr ? description : "");
  if (traceFile == nullptr) return;
  // A failed query still writes all four fields, as zeros and empty quotes, so the line keeps its
  // form.
  const std::string results = "type=" + std::to_string(ok ? deviceType : 0) +
                              " id=" + std::to_string(ok ? deviceId : 0) +
                              " serial=" + TraceQuote(ok && serialNumber ? serialNumber : "") +
                              " description=" + TraceQuote(ok && description ? description : "");
  TraceCall("AdapterGetDeviceInfo", "", status, results.c_str());
}

void TraceReset(AdapterStatus status, bool asserted) {
  if (!active) return;
  // Told of failed calls too; the status lets the listener tell them apart.
  if (listener != nullptr && listener->onResetLine != nullptr) listener->onResetLine(asserted, status);
  TraceCall(asserted ? "AdapterSetResetLine" : "AdapterClearResetLine", "", status, "");
}
