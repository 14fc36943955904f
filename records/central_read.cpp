/*
 * Pages through the table by seq, each query starting after the last row fetched. Once started,
 * the fetcher thread alone uses the session and the parameters; it passes batches of strings
 * through a bounded queue to the calling thread, which parses them and runs both callbacks. The
 * done flag, set with the fetcher's last batch, ends the loop, and the error is read after the
 * join.
 */
#include "records/central_read.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/odbc_session.h"

namespace {

constexpr int kPage = 10000;

}  // namespace

bool ReadCentralRecords(const std::string& connection, int64_t sinceMs, int64_t untilMs,
                        const std::function<void(const RecordedCycle&)>& onRecord, const ReadDiagnostic& diagnostic,
                        ReadCounts* counts, uint64_t* files, std::string* error, unsigned timeoutSeconds) {
  error->clear();
  OdbcSession session;
  if (!session.Connect(connection, timeoutSeconds, error)) return false;
  // Page by page in arrival order: the heap's own order, read straight on.
  std::string where = "seq > CAST(? AS bigint)";
  // The first parameter is the seq to start after; the time bounds follow in the order their
  // placeholders are added.
  std::vector<std::string> params = {"0"};
  if (sinceMs != INT64_MIN) {
    where += " AND start_at >= CAST(? AS timestamptz)";
    params.push_back(FormatUtcMillis(sinceMs));
  }
  if (untilMs != INT64_MAX) {
    where += " AND start_at < CAST(? AS timestamptz)";
    params.push_back(FormatUtcMillis(untilMs));
  }
  const std::string sql = "SELECT seq, source, source_line, CAST(record AS text) FROM lormix_record WHERE " + where +
                          " ORDER BY seq LIMIT " + std::to_string(kPage);
  // The rows are fetched on a thread of their own while this one parses
  // them: the server, the driver and the parser each keep a core busy. At
  // most a few batches wait between them: memory stays flat.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::string>> batches;  // 4 strings a row
    bool done = false;
    std::string error;
  } shared;
  constexpr size_t kBatchRows = 1000, kBatchesWaiting = 4;
  std::thread fetcher([&] {
    std::vector<std::string> batch, row;
    std::string fetchError;
    auto hand = [&](bool last) {
      std::unique_lock<std::mutex> lock(shared.mutex);
      // Holds the fetcher back while four batches wait, so a slow onRecord slows the fetching
      // instead of filling memory.
      shared.changed.wait(lock, [&] { return shared.batches.size() < kBatchesWaiting; });
      if (!batch.empty()) shared.batches.push_back(std::move(batch));
      batch.clear();
      // Runs even with an empty batch: without done the parsing loop would wait forever.
      if (last) {
        shared.done = true;
        shared.error = fetchError;
      }
      shared.changed.notify_all();
    };
    for (;;) {
      if (!session.Query(sql, params, &fetchError)) break;
      int got = 0;
      while (session.Fetch(&row, &fetchError)) {
        ++got;
        if (row.size() != 4) {
          fetchError = "the table lormix_record has other columns than lormix writes: create it with lormix forward --init";
          break;
        }
        // Taken before the loop below moves the strings away. If a page ends at seq 10057, the
        // next asks for seq > 10057.
        params[0] = row[0];
        for (std::string& column : row) batch.push_back(std::move(column));
        if (batch.size() >= kBatchRows * 4) hand(false);
      }
      // A short page is the last. A table of exactly 10000 rows costs one more query, which
      // returns none.
      if (!fetchError.empty() || got < kPage) break;
    }
    hand(true);
  });

  std::unordered_set<std::string> sources;
  RecordedCycle record;
  std::string why;
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.changed.wait(lock, [&] { return !shared.batches.empty() || shared.done; });
      // The queue is tested, not done, so batches fetched before an error are still delivered.
      if (shared.batches.empty()) break;
      batch = std::move(shared.batches.front());
      shared.batches.pop_front();
      shared.changed.notify_all();
    }
    for (size_t at = 0; at + 3 < batch.size(); at += 4) {
      const std::string& seq = batch[at];
      const std::string& source = batch[at + 1];
      const std::string& line = batch[at + 3];
      const int parsed = ParseRecordLine(line, &record, &why);
      if (parsed != 1) {
        ++(parsed == 0 ? counts->unknownVersion : counts->bad);
        diagnostic("database row seq " + seq + " (from " + source + ":" + batch[at + 2] + "): " +
                       (parsed == 0 ? std::string("a record of an unknown format version: skipped") : why + ": skipped"),
                   parsed == 0);
        continue;
      }
      if (record.file != source) {
        // A set, because rows of several files can alternate in arrival order.
        sources.insert(source);
        record.file = source;
      }
      record.line = std::strtoull(batch[at + 2].c_str(), nullptr, 10);
      record.content = LineContent(line, record.endMs);
      ++counts->records;
      onRecord(record);
    }
  }
  fetcher.join();
  if (!shared.error.empty()) {
    *error = shared.error;
    // Records may already have gone to onRecord and into the counts; *files stays unset.
    return false;
  }
  *files = sources.size();
  return true;
}
