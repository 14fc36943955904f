#include "station/central_read.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "station/odbc_session.h"

namespace {

constexpr int kPage = 10000;

}  // namespace

bool ReadCentralRecords(const std::string& connection, int64_t sinceMs, int64_t untilMs,
                        const std::function<void(const RecordedCycle&)>& onRecord, const ReadDiagnostic& diagnostic,
                        ReadCounts* counts, uint64_t* files, std::string* error) {
  error->clear();
  OdbcSession session;
  if (!session.Connect(connection, 30, error)) return false;
  // Page by page in arrival order: the heap's own order, read straight on.
  std::string where = "seq > CAST(? AS bigint)";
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
  std::unordered_set<std::string> sources;
  RecordedCycle record;
  std::vector<std::string> row;
  std::string why;
  for (;;) {
    if (!session.Query(sql, params, error)) return false;
    int got = 0;
    while (session.Fetch(&row, error)) {
      ++got;
      if (row.size() != 4) {
        *error = "the table lormix_record has other columns than lormix writes: create it with lormix forward --init";
        return false;
      }
      params[0] = row[0];
      const std::string& line = row[3];
      const int parsed = ParseRecordLine(line, &record, &why);
      const std::string place = row[1] + ":" + row[2];
      if (parsed != 1) {
        ++(parsed == 0 ? counts->unknownVersion : counts->bad);
        diagnostic("database row seq " + row[0] + " (from " + place + "): " +
                       (parsed == 0 ? std::string("a record of an unknown format version: skipped") : why + ": skipped"),
                   parsed == 0);
        continue;
      }
      sources.insert(row[1]);
      record.file = row[1];
      record.line = std::strtoull(row[2].c_str(), nullptr, 10);
      // As ReadRecords identifies a line: the same records, the same figures.
      record.content = std::hash<std::string_view>{}(line);
      if constexpr (sizeof(size_t) < 8) record.content = record.content << 32 ^ static_cast<uint64_t>(record.endMs);
      ++counts->records;
      onRecord(record);
    }
    if (!error->empty()) return false;
    if (got < kPage) break;
  }
  *files = sources.size();
  return true;
}
