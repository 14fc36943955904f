// The record file on Windows: the same promises as record_file.cpp with the
// Win32 calls. The lock is a byte range far past any data (LockFileEx), held
// for one append; under it the record goes in with one WriteFile at the end
// of the file, then FlushFileBuffers.
#include "records/record_file.h"

#include <windows.h>

#include <string>

#include "records/record_tail.h"

namespace {

HANDLE recordHandle = INVALID_HANDLE_VALUE;
std::string recordPath;

std::string LastErrorText() {
  const DWORD code = GetLastError();
  char text[256] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 text, sizeof text, nullptr);
  std::string out = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out;
}

std::string Failure(const std::string& what) {
  return "cannot write the update record to " + recordPath + ": " + what +
         "; free space on its disk or give another --record file";
}

// Holds the file's lock while it lives. A lock that cannot be taken is an
// error: unlocked, appends could interleave and a repair could cut another
// writer's record.
struct FileLock {
  explicit FileLock(HANDLE h) : handle(h) {
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    held = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    if (!held) error = LastErrorText();
  }
  ~FileLock() {
    if (!held) return;
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    UnlockFileEx(handle, 0, 1, 0, &at);
  }
  HANDLE handle;
  bool held;
  std::string error;
};

bool ReadFileAt(HANDLE h, LONGLONG offset, char* buffer, DWORD size) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(h, buffer, size, &got, &at) && got == size;
}

bool CutAt(HANDLE h, LONGLONG size) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

// WholeRecordsEnd (record_tail.h) of the open file.
LONGLONG WholeRecordsEnd(HANDLE h, bool* newlineMissing) {
  *newlineMissing = false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return -1;
  const ReadAt readAt = [h](int64_t offset, char* buffer, size_t count) {
    return ReadFileAt(h, offset, buffer, static_cast<DWORD>(count));
  };
  return ::WholeRecordsEnd(size.QuadPart, readAt, newlineMissing);
}

}  // namespace

std::string RecordFileOpen(const char* path) {
  RecordFileClose();
  recordPath = path;
  const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return "cannot open the update record " + recordPath + ": " + LastErrorText() +
           "; give a --record file in a writable folder";
  // Refused before any device is touched: a file we could not lock, or
  // whose end a repair would have to cut although it is no torn record.
  {
    FileLock lock(h);
    if (!lock.held) {
      CloseHandle(h);
      return LockError(recordPath, lock.error);
    }
    bool newlineMissing;
    const LONGLONG whole = WholeRecordsEnd(h, &newlineMissing);
    if (whole < 0) {
      const std::string why = LastErrorText();
      CloseHandle(h);
      return whole == kForeignTail ? ForeignTailError(recordPath)
                                   : "cannot read the update record " + recordPath + ": " + why +
                                         "; give another --record file";
    }
  }
  recordHandle = h;
  return "";
}

std::string RecordFileAppend(const std::string& line) {
  if (recordHandle == INVALID_HANDLE_VALUE) return "no update record file is open";
  FileLock lock(recordHandle);
  if (!lock.held) return LockError(recordPath, lock.error);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(recordHandle, &size)) return Failure("cannot read its size: " + LastErrorText());
  bool newlineMissing;
  const LONGLONG start = WholeRecordsEnd(recordHandle, &newlineMissing);
  // A whole last record that lost only its newline gets it back in the same write.
  const std::string text = (newlineMissing ? "\n" : "") + line + "\n";
  if (start == kForeignTail) return ForeignTailError(recordPath);
  if (start < 0 || (start != size.QuadPart && !CutAt(recordHandle, start)))
    return Failure("cannot read or repair its end: " + LastErrorText());
  LARGE_INTEGER at;
  at.QuadPart = start;
  if (!SetFilePointerEx(recordHandle, at, nullptr, FILE_BEGIN)) return Failure(LastErrorText());
  DWORD written = 0;
  if (!WriteFile(recordHandle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    const std::string why = LastErrorText();
    CutAt(recordHandle, start);
    return Failure(why);
  }
  if (written != text.size()) {
    const std::string what = "short write (" + std::to_string(written) + " of " + std::to_string(text.size()) +
                             " bytes: disk full or file too large)";
    if (!CutAt(recordHandle, start))
      return Failure(what + ", and the part written could not be cut away: " + LastErrorText());
    return Failure(what);
  }
  if (!FlushFileBuffers(recordHandle)) return Failure("flush to disk failed: " + LastErrorText());
  return "";
}

void RecordFileClose() {
  if (recordHandle != INVALID_HANDLE_VALUE) CloseHandle(recordHandle);
  recordHandle = INVALID_HANDLE_VALUE;
}

bool RecordFileIsOpen() { return recordHandle != INVALID_HANDLE_VALUE; }
