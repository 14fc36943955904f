// Reading update record files (docs/update-record.md) back, one record at a
// time, for the production report. Streams: nothing is kept between records
// but the batch of lines being parsed.
// Lines that are not records are reported with their file and line number
// and skipped; no input makes the reader fail or crash.
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// One device of a record, as far as the report needs it.
struct RecordedDevice {
  uint32_t idA = 0, idB = 0;   // its two ID numbers (from `before`)
  std::string state;           // "committed", "failed", ... or a state this reader does not know
  std::string imageName;       // empty when no image was chosen
  std::string verify;          // "verified", "not-verified", ...; empty when not asked (or a record of v 1)
};

// One record, as far as the report needs it.
struct RecordedCycle {
  int64_t startMs = 0, endMs = 0;  // UTC milliseconds since 1970
  std::string end;                 // the end time as written
  int64_t durationMs = -1;         // -1: not given
  std::string host, adapter;
  int result = 0;
  std::string resultText;
  std::vector<RecordedDevice> devices;
  std::string file;                // where it was read
  uint64_t line = 0;
  std::string id;                  // the record's own identity ("id"), empty when it has none
  uint64_t content = 0;            // a hash of the line as read: the identity of a record without "id"
};

// What reading one stream met besides records.
struct ReadCounts {
  uint64_t records = 0;         // records passed on
  uint64_t tornTail = 0;        // a last line without its newline that is no whole record (0 or 1)
  uint64_t unknownVersion = 0;  // records of a `v` this reader does not know, skipped
  uint64_t bad = 0;             // lines that are not JSON, or JSON that is no record
  uint64_t blank = 0;           // empty lines, ignored
  bool notRecordFile = false;   // its first line is no record: the rest was not read
};

// Called for every diagnostic: "FILE:LINE: what" (no newline). `warning` is
// true for what a record file may hold after a crash (a torn last line, a
// newer `v`), false for input that is no record at all.
using ReadDiagnostic = std::function<void(const std::string& text, bool warning)>;

// Reads the records of `in`, called `name` in diagnostics, and passes each
// to `onRecord` (an object refilled later: copy what you keep), in the file's
// order and on the caller's thread; lines are parsed a batch ahead on a
// second thread (records/parse_ahead.h).
// A stream whose first non-empty line is not JSON is taken as no record file:
// one diagnostic, and nothing more is read from it. Returns the counts.
ReadCounts ReadRecords(std::istream& in, const std::string& name,
                       const std::function<void(const RecordedCycle&)>& onRecord,
                       const ReadDiagnostic& diagnostic);

// Parses one line of a record file into *out (file and line are left alone).
// Returns 1 for a record, 0 for a record of another `v` (skipped), -1 for a
// line that is not JSON or not a record, with *why set.
int ParseRecordLine(const std::string& line, RecordedCycle* out, std::string* why);

// The content of a record line as read (`RecordedCycle::content`): the same
// for a record read from a file and from the database, so both count alike.
uint64_t LineContent(std::string_view line, int64_t endMs);

// Drops a UTF-8 byte-order mark from the start of `line`: an editor's
// (Notepad, PowerShell's Set-Content) mark is no part of the record, and the
// parser passes over it too. Returns whether there was one.
bool DropByteOrderMark(std::string* line);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (years 0001 to 9999) as UTC milliseconds since 1970. Returns false
// for any other text.
bool ParseUtcMillis(const std::string& text, int64_t* millis);

// UTC milliseconds as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FormatUtcMillis(int64_t millis);
