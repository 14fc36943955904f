#include "station/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int recordFd = -1;
std::string recordPath;

std::string Failure(const std::string& what) {
  return "cannot write the update record to " + recordPath + ": " + what +
         "; free space on its disk or give another --record file";
}

// Holds the file's lock for one append; other processes wait for it.
struct AppendLock {
  explicit AppendLock(int fd) : fd(fd) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~AppendLock() { flock(fd, LOCK_UN); }
  int fd;
};

// Size of the file once a torn last line (a writer that died mid-record) is
// cut away: the offset after its last newline. -1 when it cannot be read or cut.
off_t RepairTornTail(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  off_t end = st.st_size;
  if (end == 0) return 0;
  char last = 0;
  if (pread(fd, &last, 1, end - 1) != 1) return -1;
  if (last == '\n') return end;
  char chunk[4096];
  off_t keep = 0;
  for (off_t pos = end; pos > 0 && keep == 0;) {
    const off_t from = pos > static_cast<off_t>(sizeof chunk) ? pos - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t n = pread(fd, chunk, static_cast<size_t>(pos - from), from);
    if (n <= 0) return -1;
    for (ssize_t i = n - 1; i >= 0; --i)
      if (chunk[i] == '\n') {
        keep = from + i + 1;
        break;
      }
    pos = from;
  }
  if (ftruncate(fd, keep) != 0) return -1;
  return keep;
}

}  // namespace

std::string RecordFileOpen(const char* path) {
  RecordFileClose();
  recordPath = path;
  const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return "cannot open the update record " + recordPath + ": " + std::strerror(errno) +
           "; give a --record file in a writable folder";
  recordFd = fd;
  return "";
}

std::string RecordFileAppend(const std::string& line) {
  if (recordFd < 0) return "no update record file is open";
  const std::string text = line + "\n";
  AppendLock lock(recordFd);
  const off_t start = RepairTornTail(recordFd);
  if (start < 0) return Failure(std::string("cannot read or repair its end: ") + std::strerror(errno));

  ssize_t n;
  do {
    n = write(recordFd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Failure(std::strerror(errno));
  if (n != static_cast<ssize_t>(text.size())) {
    const std::string what = "short write (" + std::to_string(n) + " of " +
                             std::to_string(text.size()) + " bytes: disk full or file too large)";
    // Under the lock nothing was appended after the part that went in.
    if (ftruncate(recordFd, start) != 0)
      return Failure(what + ", and the part written could not be cut away: " + std::strerror(errno));
    return Failure(what);
  }
  if (fsync(recordFd) != 0) return Failure(std::string("fsync failed: ") + std::strerror(errno));
  return "";
}

void RecordFileClose() {
  if (recordFd >= 0) close(recordFd);
  recordFd = -1;
}

bool RecordFileIsOpen() { return recordFd >= 0; }
