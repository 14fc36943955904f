// Forwarding record files (docs/update-record.md) into the central database
// (docs/central-records.md). The files are the truth: the database is fed
// from them and refuses a second copy of a record by its key
// (records/record_identity.h), so a retry after any failure, a second run or
// a file given twice never doubles a row. Where forwarding got to in each
// file is kept, as an optimisation only, in the table lormix_forward_progress,
// committed with the rows: a new forwarder starts there when the file still
// holds, right before that place, the very line the table names; else at the
// top, and the database's key sorts out what it has already.
#pragma once
#include <atomic>
#include <fstream>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/record_reader.h"

class OdbcSession;

// What one pass met.
struct ForwardCounts {
  uint64_t sent = 0;     // records the database did not have, now in it
  uint64_t already = 0;  // records it had already
  uint64_t left = 0;     // whole records not known to be in it (the pass failed)
  uint64_t refused = 0;  // records the server refused for what they hold: named, set aside
  uint64_t skipped = 0;  // lines that are no whole record (named through the diagnostic)
  uint64_t resumedLines = 0;  // lines not read again: before where an earlier forwarder got to
};

class RecordForwarder {
 public:
  // `connection`: an ODBC connection string (ResolveConnection).
  // `follow`: the files are still written to: a last line without its
  // newline is waited for instead of being named torn.
  RecordForwarder(std::string connection, std::vector<std::string> files, bool follow);
  ~RecordForwarder();

  // Creates the table and its indexes (records/central_schema.sql); then,
  // for each role named, its grants (RoleGrants).
  bool CreateSchema(std::string* error, const std::string& stationRole = "", const std::string& readerRole = "");

  // One pass over every file from where the last pass left it. Returns true
  // when every whole record read is in the database; false with *error
  // (the database's or a file's) and the records not sent counted as left.
  // `fileError` is set when the failure was a file that could not be read.
  bool Pass(ForwardCounts* counts, const ReadDiagnostic& diagnostic, std::string* error, bool* fileError = nullptr);

  // The lines of file `index` known to be in the database (or skipped, or
  // refused): the records after them are not confirmed.
  uint64_t ConfirmedLines(size_t index) const { return files_[index].line; }

  // Seconds to wait for the server to log in or answer one call.
  void SetTimeout(unsigned seconds) { timeout_ = seconds; }

 private:
  struct File {
    std::string path;
    uint64_t offset = 0;  // up to here every line is in the database or was skipped
    uint64_t line = 0;    // the number of the line at offset, less one
    std::string lastLine; // the line that ends at offset
    std::string source;   // its name in lormix_forward_progress; empty: none yet
    bool progressAsked = false;
  };
  struct Row;
  bool Connect(std::string* error);
  // Inserts rows [from, from + n) in one statement (not committed).
  bool Insert(const std::vector<Row>& rows, size_t from, size_t n, std::string* error, int64_t* inserted);
  // After a batch the server refused for a row's data: each row in a
  // transaction of its own; the refused ones are named and counted. The rows
  // done leave `rows`.
  bool OneByOne(std::vector<Row>& rows, ForwardCounts* counts, std::string* error);
  // Sends `rows`; with `progress`, notes where each file got to, in the same transaction.
  bool Flush(std::vector<Row>& rows, const std::vector<File>* progress, ForwardCounts* counts, std::string* error);
  // Whether `in` still holds file.lastLine right before file.offset.
  static bool StillHolds(std::ifstream& in, const File& file);
  // Starts `file` where lormix_forward_progress says an earlier forwarder got to, if the file agrees.
  void Resume(std::ifstream& in, uint64_t size, File& file, ForwardCounts* counts);

  std::string connection_;
  std::vector<File> files_;
  std::vector<uint64_t> named_;  // per file, up to where its odd lines have been named
  bool follow_;
  // 500 rows of 12 values: the PostgreSQL ODBC driver loses its way in a
  // statement of 1000 (a parameter description of 48 KB).
  size_t batch_ = 500;
  unsigned timeout_ = 10;
  std::unique_ptr<OdbcSession> session_;
  size_t preparedRows_ = 0;  // the rows of the INSERT prepared; 0: none
  bool progressTable_ = false;  // lormix_forward_progress answered
  const ReadDiagnostic* diagnostic_ = nullptr;  // the pass's, for refused records
};

// The statements that give a station role (adds records and notes its
// progress: no UPDATE or DELETE of a record, no DROP) or a reader role
// (SELECT on the records only) what it needs; docs/central-records.md shows
// them. An empty role gives none.
std::vector<std::string> RoleGrants(const std::string& stationRole, const std::string& readerRole);

// Forwarding beside an update (update --record FILE --forward DSN): a thread
// that passes over FILE again and again, each second while it keeps up and
// with growing pauses (at most 30 s) while the database does not answer.
// `say` gets one line when forwarding falls behind and one when it has
// caught up again, never one per retry.
class BackgroundForwarder {
 public:
  BackgroundForwarder(std::string connection, std::string file, std::function<void(const std::string&)> say,
                      unsigned timeoutSeconds = 10);
  ~BackgroundForwarder();
  // Ends the thread: a last pass when the database answered the last one
  // (at most `waitMs`), none when it did not. Returns true when that pass
  // found every record of the file in the database.
  bool Finish(unsigned waitMs);
  // After Finish: the lines of the file the database confirmed.
  uint64_t ConfirmedLines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
