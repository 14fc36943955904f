/*
 * Decides from a file's last bytes where its whole records end. WholeRecordsEnd looks at the final
 * byte first, and reads a bounded tail through the caller's readAt only when that byte is no
 * newline. The last line is tested as a whole record before a torn one, because a whole record
 * passes both tests.
 */
#include "records/record_tail.h"

#include <nlohmann/json.hpp>

bool IsTornRecord(const std::string& tail) {
  static const std::string start = "{\"v\":";
  if (tail.size() > kMaxTornTail) return false;
  for (const char c : tail)
    if (c < 0x20 || c > 0x7E) return false;
  // Compares only the bytes both have, so a tail as short as {"v still counts as torn.
  const size_t n = tail.size() < start.size() ? tail.size() : start.size();
  return tail.compare(0, n, start, 0, n) == 0;
}

bool IsWholeRecord(const std::string& tail) {
  return tail.size() > 5 && IsTornRecord(tail) && nlohmann::json::accept(tail);
}

int64_t WholeRecordsEnd(int64_t size, const ReadAt& readAt, bool* newlineMissing) {
  *newlineMissing = false;
  if (size == 0) return 0;
  char last = 0;
  if (!readAt(size - 1, &last, 1)) return -1;
  if (last == '\n') return size;
  // One byte more than the longest torn tail, so the newline before it is seen: size 100000 reads
  // 65537 bytes from 34463.
  const int64_t from = size > static_cast<int64_t>(kMaxTornTail) ? size - static_cast<int64_t>(kMaxTornTail) - 1 : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  if (!readAt(from, &tail[0], tail.size())) return -1;
  const size_t newline = tail.rfind('\n');
  if (newline == std::string::npos && from > 0) return kForeignTail;
  const size_t cut = newline == std::string::npos ? 0 : newline + 1;
  const std::string lastLine = tail.substr(cut);
  if (IsWholeRecord(lastLine)) {
    *newlineMissing = true;
    return size;
  }
  return IsTornRecord(lastLine) ? from + static_cast<int64_t>(cut) : kForeignTail;
}

std::string ForeignTailError(const std::string& path) {
  return "the update record " + path +
         " does not end with a whole record (not a record file, or changed by hand); nothing was cut: "
         "give another --record file";
}

std::string LockError(const std::string& path, const std::string& why) {
  return "cannot lock the update record " + path + ": " + why +
         "; its file system takes no locks (a network mount?): give a --record file on a local disk";
}
