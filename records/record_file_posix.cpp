#include "records/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/record_tail.h"

namespace {

int recordFd = -1;
std::string recordPath;

std::string Failure(const std::string& what) {
  return "cannot write the update record to " + recordPath + ": " + what +
         "; free space on its disk or give another --record file";
}

// Holds the file's lock while it lives; other processes wait for it. A lock
// that cannot be taken (a file system without locks) is an error: unlocked,
// appends could interleave and a repair could cut another writer's record.
struct FileLock {
  explicit FileLock(int fd) : fd(fd) {
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    error = r == 0 ? 0 : errno;
  }
  ~FileLock() {
    if (error == 0) flock(fd, LOCK_UN);
  }
  int fd;
  int error;  // 0: held
};

// WholeRecordsEnd (record_tail.h) of the open file.
off_t WholeRecordsEnd(int fd, bool* newlineMissing) {
  *newlineMissing = false;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const ReadAt readAt = [fd](int64_t offset, char* buffer, size_t count) {
    for (size_t got = 0; got < count;) {
      const ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  return static_cast<off_t>(::WholeRecordsEnd(st.st_size, readAt, newlineMissing));
}

// The folder's entry for a file just created is durable only once the
// folder itself is synced; without it a power cut can lose the file and
// every record in it. Returns 0 or an errno.
int SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  // A file system that cannot sync a folder (EINVAL) keeps its entries by itself.
  return error == EINVAL ? 0 : error;
}

}  // namespace

std::string RecordFileOpen(const char* path) {
  RecordFileClose();
  recordPath = path;
  // Created here (or by another appender a moment ago): its folder is synced
  // before any record goes in.
  bool created = false;
  int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    created = fd >= 0;
  }
  if (fd < 0)
    return "cannot open the update record " + recordPath + ": " + std::strerror(errno) +
           "; give a --record file in a writable folder";
  if (created) {
    const int error = fsync(fd) == 0 ? SyncFolderOf(recordPath) : errno;
    if (error != 0) {
      close(fd);
      return "cannot sync the folder of the update record " + recordPath + ": " + std::strerror(error) +
             "; give a --record file on a local disk";
    }
  }
  // Refused before any device is touched: a file we could not lock, or
  // whose end a repair would have to cut although it is no torn record.
  {
    FileLock lock(fd);
    if (lock.error != 0) {
      close(fd);
      return LockError(recordPath, std::strerror(lock.error));
    }
    bool newlineMissing;
    const off_t whole = WholeRecordsEnd(fd, &newlineMissing);
    if (whole < 0) {
      const int error = errno;
      close(fd);
      return whole == kForeignTail ? ForeignTailError(recordPath)
                                   : "cannot read the update record " + recordPath + ": " + std::strerror(error) +
                                         "; give another --record file";
    }
  }
  recordFd = fd;
  return "";
}

std::string RecordFileAppend(const std::string& line) {
  if (recordFd < 0) return "no update record file is open";
  FileLock lock(recordFd);
  if (lock.error != 0) return LockError(recordPath, std::strerror(lock.error));
  struct stat st;
  if (fstat(recordFd, &st) != 0) return Failure(std::string("cannot read its size: ") + std::strerror(errno));
  bool newlineMissing;
  const off_t start = WholeRecordsEnd(recordFd, &newlineMissing);
  // A whole last record that lost only its newline gets it back in the same write.
  const std::string text = (newlineMissing ? "\n" : "") + line + "\n";
  if (start == kForeignTail) return ForeignTailError(recordPath);
  if (start < 0 || (start != st.st_size && ftruncate(recordFd, start) != 0))
    return Failure(std::string("cannot read or repair its end: ") + std::strerror(errno));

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
