// What may be cut from the end of a record file. A writer that dies in the
// middle of its one write leaves the start of a record after the last
// newline; the next append cuts it away. Anything else there (another
// program's file, a file edited by hand) is not ours to cut.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Longer than any record: a tail past this is not a torn record.
constexpr size_t kMaxTornTail = 65536;

// True when `tail` (the bytes after the file's last newline, or the whole
// file when it has none) is the start of a record: up to kMaxTornTail
// printable ASCII bytes that begin as every record begins, {"v":
bool IsTornRecord(const std::string& tail);

// True when `tail` is a whole record that only lacks its newline (a power cut
// that lost the last byte, an editor that strips it): one complete JSON text
// that starts as a record does. It is kept, and gets its newline back before
// the next record.
bool IsWholeRecord(const std::string& tail);

// WholeRecordsEnd's answer for a file whose tail is not ours to cut.
constexpr int64_t kForeignTail = -2;

// Reads `count` bytes at `offset` into `buffer`, all of them, or returns false.
using ReadAt = std::function<bool(int64_t offset, char* buffer, size_t count)>;

// Where the whole records of a file of `size` bytes end: its size, or the
// offset after its last newline when the start of a record (a torn append)
// follows. -1 when it cannot be read; kForeignTail when what follows is
// anything else. `newlineMissing`: the file ends in a whole record without
// its newline. One rule for every system: each reads its file its own way.
int64_t WholeRecordsEnd(int64_t size, const ReadAt& readAt, bool* newlineMissing);

// The one-line reason a file with any other tail is refused, naming `path`
// and the fix.
std::string ForeignTailError(const std::string& path);

// The one-line reason a file that cannot be locked is refused.
std::string LockError(const std::string& path, const std::string& why);
