// The record file: JSON Lines that survive a crash. Each record goes in with
// one write() to a file opened for appending, under an exclusive lock shared
// by every process appending to the same file, and is on the disk (fsync)
// before the append returns. A crash or power cut loses at most the record
// being written; the next append cuts such a torn last line away, so no half
// line is ever followed by a whole one. A whole last record that lost only its
// newline is kept and gets it back. Only the start of a record is cut
// (record_tail.h): a file that ends otherwise is refused, and so is a file
// that cannot be locked.
//
// record_file_posix.cpp: open(O_APPEND), flock, write, fsync;
// record_file_win32.cpp: CreateFile, LockFileEx, WriteFile, FlushFileBuffers.
#pragma once
#include <string>

// Opens (creating, mode 0644, and syncing its folder) `path` for appending
// (and reading its end). Returns "" on success,
// otherwise a one-line reason that names the file and the fix: it cannot be
// opened, it cannot be locked, or it ends in something that is not the start
// of a record (it is left as it was). Closes any record file opened before.
std::string RecordFileOpen(const char* path);

// Appends `line` (without its newline) and the newline, then flushes the file
// to disk. Returns "" when the record is durable; otherwise a one-line reason
// (nothing open, no lock, a foreign tail, short write, no space, fsync failed...). After a short write
// the partial line has been cut away again. The caller must stop updating
// devices on a failure: the next device would go unrecorded.
std::string RecordFileAppend(const std::string& line);

// Closes the record file. Safe when none is open.
void RecordFileClose();

// True from a successful RecordFileOpen until RecordFileClose.
bool RecordFileIsOpen();
