// The record file on Windows: the same promises as record_file.cpp with the
// Win32 calls. The lock is a byte range far past any data (LockFileEx), held
// for one append; under it the record goes in with one WriteFile at the end
// of the file, then FlushFileBuffers.
#include "station/record_file.h"

#include <windows.h>

#include <string>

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

struct AppendLock {
  explicit AppendLock(HANDLE h) : handle(h) {
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
  }
  ~AppendLock() {
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    UnlockFileEx(handle, 0, 1, 0, &at);
  }
  HANDLE handle;
};

bool ReadAt(HANDLE h, LONGLONG offset, char* buffer, DWORD size) {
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

// The file's size once a torn last line is cut away; -1 on failure.
LONGLONG RepairTornTail(HANDLE h) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return -1;
  const LONGLONG end = size.QuadPart;
  if (end == 0) return 0;
  char last = 0;
  if (!ReadAt(h, end - 1, &last, 1)) return -1;
  if (last == '\n') return end;
  char chunk[4096];
  LONGLONG keep = 0;
  for (LONGLONG pos = end; pos > 0 && keep == 0;) {
    const LONGLONG from = pos > static_cast<LONGLONG>(sizeof chunk) ? pos - static_cast<LONGLONG>(sizeof chunk) : 0;
    if (!ReadAt(h, from, chunk, static_cast<DWORD>(pos - from))) return -1;
    for (LONGLONG i = pos - from - 1; i >= 0; --i)
      if (chunk[i] == '\n') {
        keep = from + i + 1;
        break;
      }
    pos = from;
  }
  return CutAt(h, keep) ? keep : -1;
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
  recordHandle = h;
  return "";
}

std::string RecordFileAppend(const std::string& line) {
  if (recordHandle == INVALID_HANDLE_VALUE) return "no update record file is open";
  const std::string text = line + "\n";
  AppendLock lock(recordHandle);
  const LONGLONG start = RepairTornTail(recordHandle);
  if (start < 0) return Failure("cannot read or repair its end: " + LastErrorText());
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
