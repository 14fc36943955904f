#include "records/record_forward.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "records/central_schema.h"  // generated from central_schema.sql
#include "records/odbc_session.h"
#include "records/record_identity.h"
#include "records/record_text.h"

namespace {

constexpr int kColumns = 12;
const std::string kByteOrderMark = "\xEF\xBB\xBF";

std::string InsertStatement(size_t rows) {
  std::string sql =
      "INSERT INTO lormix_record (record_key, start_at, end_at, host, adapter, result, unit_a, unit_b, units, "
      "source, source_line, record) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += "(?, CAST(? AS timestamptz), CAST(? AS timestamptz), ?, ?, CAST(? AS integer), CAST(? AS bigint), "
           "CAST(? AS bigint), ?, ?, CAST(? AS bigint), CAST(? AS json))";
  }
  return sql + " ON CONFLICT (record_key) DO NOTHING";
}

}  // namespace

struct RecordForwarder::Row {
  std::string values[kColumns];
  bool hasUnit = false;
};

RecordForwarder::RecordForwarder(std::string connection, std::vector<std::string> files, bool follow)
    : connection_(std::move(connection)), follow_(follow) {
  for (std::string& path : files) {
    files_.emplace_back();
    files_.back().path = std::move(path);
  }
  named_.assign(files_.size(), 0);
}

RecordForwarder::~RecordForwarder() = default;

bool RecordForwarder::Connect(std::string* error) {
  if (session_ && session_->Connected()) return true;
  session_ = std::make_unique<OdbcSession>();
  preparedRows_ = 0;
  return session_->Connect(connection_, timeout_, error);
}

namespace {

// A role's name as an SQL identifier, quoted.
std::string Identifier(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

std::vector<std::string> RoleGrants(const std::string& stationRole, const std::string& readerRole) {
  std::vector<std::string> sql;
  if (!stationRole.empty()) {
    const std::string role = Identifier(stationRole);
    // Every column but inserted_by (its default names the role) and the
    // generated ones; SELECT on the key, which ON CONFLICT reads.
    sql.push_back("GRANT INSERT (record_key, start_at, end_at, host, adapter, result, unit_a, unit_b, units, source, "
                  "source_line, record) ON lormix_record TO " + role);
    sql.push_back("GRANT SELECT (record_key) ON lormix_record TO " + role);
    sql.push_back("GRANT SELECT, INSERT, UPDATE ON lormix_forward_progress TO " + role);
  }
  if (!readerRole.empty()) sql.push_back("GRANT SELECT ON lormix_record TO " + Identifier(readerRole));
  return sql;
}

bool RecordForwarder::CreateSchema(std::string* error, const std::string& stationRole, const std::string& readerRole) {
  if (!Connect(error)) return false;
  // The file's statements one at a time (not every driver takes several in
  // one call), its comments away first: they may hold a semicolon.
  std::string code;
  const std::string schema = kCentralSchemaSql;
  for (size_t at = 0; at < schema.size();) {
    size_t eol = schema.find('\n', at);
    if (eol == std::string::npos) eol = schema.size();
    std::string line = schema.substr(at, eol - at);
    const size_t dash = line.find("--");
    if (dash != std::string::npos) line.resize(dash);
    code += line + "\n";
    at = eol + 1;
  }
  for (size_t from = 0; from < code.size();) {
    size_t end = code.find(';', from);
    if (end == std::string::npos) end = code.size();
    const std::string statement = code.substr(from, end - from);
    from = end + 1;
    if (statement.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    if (!session_->Execute(statement, error)) {
      session_->Rollback();
      return false;
    }
  }
  for (const std::string& grant : RoleGrants(stationRole, readerRole)) {
    if (!session_->Execute(grant, error)) {
      session_->Rollback();
      return false;
    }
  }
  if (!session_->Commit(error)) return false;
  return true;
}

namespace {

// A statement the server refused for what a row holds (SQLSTATE class 22,
// data exception, or 54, a limit exceeded): sending it again cannot help.
bool RefusedForItsData(const std::string& error) { return error.rfind("22", 0) == 0 || error.rfind("54", 0) == 0; }

}  // namespace

bool RecordForwarder::Insert(const std::vector<Row>& rows, size_t from, size_t n, std::string* error, int64_t* inserted) {
  if (preparedRows_ != n) {
    preparedRows_ = 0;
    if (!session_->Prepare(InsertStatement(n), error)) return false;
    preparedRows_ = n;
  }
  std::vector<const std::string*> values;
  values.reserve(n * kColumns);
  for (size_t r = from; r < from + n; ++r)
    for (int c = 0; c < kColumns; ++c)
      values.push_back(!rows[r].hasUnit && (c == 6 || c == 7) ? nullptr : &rows[r].values[c]);
  return session_->Run(values, error, inserted);
}

bool RecordForwarder::OneByOne(std::vector<Row>& rows, ForwardCounts* counts, std::string* error) {
  session_->Rollback();
  size_t done = 0;
  bool ok = true;
  for (; done < rows.size(); ++done) {
    int64_t inserted = 0;
    std::string why;
    if (Insert(rows, done, 1, &why, &inserted) && session_->Commit(&why)) {
      ++(inserted > 0 ? counts->sent : counts->already);
      continue;
    }
    session_->Rollback();
    if (!RefusedForItsData(why)) {
      *error = why;
      ok = false;
      break;
    }
    ++counts->refused;
    if (diagnostic_ != nullptr)
      (*diagnostic_)(rows[done].values[9] + ":" + rows[done].values[10] + ": refused by the database (" + why + "): set aside", false);
  }
  // What is done is counted; what is not stays for the caller to count as left.
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done));
  return ok;
}

bool RecordForwarder::Flush(std::vector<Row>& rows, const std::vector<File>* progress, ForwardCounts* counts,
                            std::string* error) {
  if (rows.empty() && progress == nullptr) return true;
  bool ok = true;
  int64_t inserted = 0;
  bool single = false;  // the rows went one by one, each committed
  if (!rows.empty()) {
    ok = Insert(rows, 0, rows.size(), error, &inserted);
    if (!ok && RefusedForItsData(*error)) {
      // One row the server refuses must not hold the others back: each
      // goes on its own, the refused ones are named and set aside.
      ok = OneByOne(rows, counts, error);
      single = true;
    }
  }
  if (ok && progress != nullptr && progressTable_) {
    for (size_t f = 0; f < progress->size() && ok; ++f) {
      const File& file = (*progress)[f];
      if (file.source.empty() || file.offset == files_[f].offset) continue;
      ok = session_->Query(
          "INSERT INTO lormix_forward_progress (source_id, byte_offset, line_no, last_key) VALUES "
          "(?, CAST(? AS bigint), CAST(? AS bigint), ?) ON CONFLICT (source_id) DO UPDATE SET "
          "byte_offset = EXCLUDED.byte_offset, line_no = EXCLUDED.line_no, last_key = EXCLUDED.last_key, "
          "updated_at = now()",
          {file.source, std::to_string(file.offset), std::to_string(file.line), LineKey(file.lastLine)}, error);
    }
    preparedRows_ = 0;  // the statement handle held that
    if (!ok && error->rfind("42501", 0) == 0) {
      // A role that may not note its progress still forwards: without the
      // note, as when there is none (the next run reads from the top).
      session_->Rollback();
      progressTable_ = false;
      return Flush(rows, progress, counts, error);
    }
  }
  ok = ok && session_->Commit(error);
  if (!ok) {
    session_->Rollback();
    session_->Disconnect();  // the next pass connects anew
    preparedRows_ = 0;
    return false;
  }
  if (!single) {
    const uint64_t n = rows.size();
    const uint64_t in = inserted < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(inserted), n);
    counts->sent += in;
    counts->already += n - in;
  }
  rows.clear();
  return true;
}

bool RecordForwarder::StillHolds(std::ifstream& in, const File& file) {
  if (file.offset == 0) return true;
  // The line with its newline (and perhaps a carriage return), and the
  // newline before it.
  const uint64_t back = std::min<uint64_t>(file.offset, file.lastLine.size() + 3);
  std::string tail(static_cast<size_t>(back), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(file.offset - back));
  if (!in.read(tail.data(), static_cast<std::streamsize>(back)) || tail.back() != '\n') return false;
  tail.pop_back();
  if (!tail.empty() && tail.back() == '\r') tail.pop_back();
  if (tail.size() < file.lastLine.size() ||
      tail.compare(tail.size() - file.lastLine.size(), std::string::npos, file.lastLine) != 0)
    return false;
  const size_t before = tail.size() - file.lastLine.size();
  return before == 0 ? file.offset - back == 0 : tail[before - 1] == '\n';
}

void RecordForwarder::Resume(std::ifstream& in, uint64_t size, File& file, ForwardCounts* counts) {
  // The file's name for the progress table: its path and its first line (a
  // file replaced by another has another first line).
  std::string first;
  in.clear();
  in.seekg(0);
  if (!std::getline(in, first) || in.eof()) return;  // no whole first line yet: asked again next pass
  file.progressAsked = true;
  if (!first.empty() && first.back() == '\r') first.pop_back();
  std::error_code ignored;
  const std::string absolute = std::filesystem::absolute(file.path, ignored).string();
  file.source = LineKey(absolute + "\n" + first);
  std::string error;
  std::vector<std::string> row;
  if (!session_->Query("SELECT byte_offset, line_no, last_key FROM lormix_forward_progress WHERE source_id = ?",
                       {file.source}, &error)) {
    session_->Rollback();  // a database made before the table: from the top, as ever
    preparedRows_ = 0;
    progressTable_ = false;
    return;
  }
  progressTable_ = true;
  const bool found = session_->Fetch(&row, &error) && row.size() == 3;
  session_->Rollback();
  preparedRows_ = 0;
  if (!found) return;
  const uint64_t offset = std::strtoull(row[0].c_str(), nullptr, 10);
  if (offset == 0 || offset > size || offset <= file.offset) return;
  // The line that ends right before `offset` must be the one named.
  const uint64_t back = std::min<uint64_t>(offset, 65536 + 2);
  std::string tail(static_cast<size_t>(back), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset - back));
  if (!in.read(tail.data(), static_cast<std::streamsize>(back)) || tail.back() != '\n') return;
  tail.pop_back();
  const size_t start = tail.rfind('\n');
  if (start == std::string::npos && back != offset) return;  // longer than any record
  std::string last = start == std::string::npos ? tail : tail.substr(start + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  if (LineKey(last) != row[2]) return;
  file.offset = offset;
  file.line = std::strtoull(row[1].c_str(), nullptr, 10);
  file.lastLine = std::move(last);
  counts->resumedLines += file.line;
}

bool RecordForwarder::Pass(ForwardCounts* counts, const ReadDiagnostic& diagnostic, std::string* error, bool* fileError) {
  *counts = ForwardCounts();
  diagnostic_ = &diagnostic;
  if (fileError != nullptr) *fileError = false;
  std::string dbError;
  bool dbOk = Connect(&dbError);
  bool filesOk = true;
  std::string fileProblem;
  std::vector<Row> rows;
  rows.reserve(batch_);
  // Where each file has been read to; it becomes the file's place once the
  // rows read before it are committed.
  std::vector<File> consumed = files_;
  int batches = 0;
  auto commit = [&](bool last) {
    if (!dbOk) return;
    // Where each file got to, every 20 batches and at the end of the pass.
    const bool progress = last || ++batches % 20 == 0;
    if (Flush(rows, progress ? &consumed : nullptr, counts, &dbError)) {
      for (size_t f = 0; f < files_.size(); ++f) files_[f] = consumed[f];
    } else {
      dbOk = false;
      counts->left += rows.size();
      rows.clear();
    }
  };
  std::vector<char> buffer(1 << 20);
  RecordedCycle record;
  std::string line, why;
  for (size_t f = 0; f < files_.size(); ++f) {
    File& file = consumed[f];
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(file.path, std::ios::binary | std::ios::ate);
    if (!in && follow_ && errno == ENOENT) continue;  // not written yet
    if (!in) {
      filesOk = false;
      fileProblem = "cannot read the record file " + file.path + ": check the path and its permissions";
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    // A file replaced by another, or cut short (and perhaps written again
    // past this place since the last look): its records are looked at anew,
    // from the top; the key sorts out what the database has.
    if (size < file.offset || (follow_ && !StillHolds(in, file))) {
      diagnostic(file.path + " was replaced or cut short: read again from the top", true);
      const std::string path = file.path;
      file = File();
      file.path = path;
      named_[f] = 0;
    }
    if (dbOk && !file.progressAsked) {
      Resume(in, size, file, counts);
      files_[f] = file;
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(file.offset));
    while (std::getline(in, line)) {
      const bool newline = !in.eof();
      if (!newline && follow_) break;  // still being written: taken once whole
      const uint64_t length = line.size() + (newline ? 1 : 0);
      const uint64_t number = file.line + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const bool mark = DropByteOrderMark(&line);  // as the report reads it
      const int parsed = line.empty() ? 2 : ParseRecordLine(line, &record, &why);
      if (parsed != 1) {
        if (parsed != 2) {
          ++counts->skipped;
          const std::string where = file.path + ":" + std::to_string(number) + ": ";
          if (file.offset >= named_[f]) {
            if (parsed == 0)
              diagnostic(where + "a record of an unknown format version (a newer lormix?): skipped", true);
            else if (!newline)
              diagnostic(where + "the last line is cut short (a write torn by a crash?): skipped", true);
            else
              diagnostic(where + why + ": skipped", false);
          }
        }
        file.offset += length;
        file.line = number;
        file.lastLine = mark ? kByteOrderMark + line : line;
        named_[f] = std::max(named_[f], file.offset);
        if (rows.empty() && dbOk) files_[f] = file;  // nothing of it waits to be committed
        continue;
      }
      if (!dbOk) {
        ++counts->left;
        continue;  // counted, not sent
      }
      Row row;
      row.values[0] = RecordKey(line, record.id);
      row.values[1] = FormatUtcMillis(record.startMs);
      row.values[2] = FormatUtcMillis(record.endMs);
      row.values[3] = StorableText(RecordTextUtf8(record.host));
      row.values[4] = StorableText(RecordTextUtf8(record.adapter));
      row.values[5] = std::to_string(record.result);
      row.hasUnit = !record.devices.empty();
      if (row.hasUnit) {
        row.values[6] = std::to_string(record.devices[0].idA);
        row.values[7] = std::to_string(record.devices[0].idB);
      }
      for (const RecordedDevice& d : record.devices) {
        if (!row.values[8].empty()) row.values[8] += ' ';
        row.values[8] += std::to_string(d.idA) + ":" + std::to_string(d.idB);
      }
      row.values[9] = StorableText(file.path);
      row.values[10] = std::to_string(number);
      row.values[11] = line;
      rows.push_back(std::move(row));
      file.offset += length;
      file.line = number;
      file.lastLine = mark ? kByteOrderMark + line : line;
      named_[f] = std::max(named_[f], file.offset);
      if (rows.size() >= batch_) commit(false);
    }
    if (in.bad()) {
      filesOk = false;
      fileProblem = "cannot read the record file " + file.path + " to its end; check the disk";
    }
  }
  commit(true);
  if (!dbOk) *error = dbError;
  else if (!filesOk) *error = fileProblem;
  if (fileError != nullptr) *fileError = !filesOk;
  return dbOk && filesOk;
}

// --- beside an update ----------------------------------------------------------

struct BackgroundForwarder::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false, lastOk = false, finalAsked = false, running = false;
  uint64_t passes = 0, left = 0, confirmed = 0;
  std::thread thread;
};

BackgroundForwarder::BackgroundForwarder(std::string connection, std::string file,
                                         std::function<void(const std::string&)> say, unsigned timeoutSeconds)
    : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  state->thread = std::thread([state, connection, file, say, timeoutSeconds] {
    RecordForwarder forwarder(connection, {file}, true);
    forwarder.SetTimeout(timeoutSeconds);
    bool behind = false;
    unsigned pause = 1;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = true;
      }
      ForwardCounts counts;
      std::string error;
      const bool ok = forwarder.Pass(&counts, [&](const std::string& text, bool) { say(text); }, &error);
      if (!ok && !behind) say("forwarding to the database falls behind (" + error + "); the records stay in " + file +
                              " and go once it answers");
      if (ok && behind) say("forwarding caught up: every record of " + file + " is in the database");
      behind = !ok;
      pause = ok ? 1 : std::min(pause * 2, 30u);
      std::unique_lock<std::mutex> lock(state->mutex);
      state->running = false;
      state->lastOk = ok;
      state->left = counts.left;
      state->confirmed = forwarder.ConfirmedLines(0);
      ++state->passes;
      state->changed.notify_all();
      if (state->stop) return;
      state->changed.wait_for(lock, std::chrono::seconds(pause), [&] { return state->stop || state->finalAsked; });
      state->finalAsked = false;
      if (state->stop) return;
    }
  });
}

bool BackgroundForwarder::Finish(unsigned waitMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  bool done = false;
  if (state_->lastOk) {
    // The records written since the last pass: one more, if the database
    // answers in time.
    // A pass under way may have read the file before the last record.
    const uint64_t after = state_->passes + (state_->running ? 2 : 1);
    state_->finalAsked = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return state_->passes >= after; });
    // Only that pass, finished and whole, confirms the last records: an
    // earlier one read the file before them.
    done = state_->passes >= after && state_->lastOk;
  }
  state_->stop = true;
  state_->changed.notify_all();
  lock.unlock();
  // A pass stuck on a server that does not answer is not waited for.
  state_->thread.detach();
  return done;
}

uint64_t BackgroundForwarder::ConfirmedLines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->confirmed;
}

BackgroundForwarder::~BackgroundForwarder() {
  if (state_->thread.joinable()) Finish(0);
}
