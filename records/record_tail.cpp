#include "records/record_tail.h"

#include <nlohmann/json.hpp>

bool IsTornRecord(const std::string& tail) {
  static const std::string start = "{\"v\":";
  if (tail.size() > kMaxTornTail) return false;
  for (const char c : tail)
    if (c < 0x20 || c > 0x7E) return false;
  const size_t n = tail.size() < start.size() ? tail.size() : start.size();
  return tail.compare(0, n, start, 0, n) == 0;
}

bool IsWholeRecord(const std::string& tail) {
  return tail.size() > 5 && IsTornRecord(tail) && nlohmann::json::accept(tail);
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
