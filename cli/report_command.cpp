// lormix report: reads record files one record at a time and prints what a
// line lead asks at the end of a shift.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/exit_codes.h"
#include "cli/report.h"
#include "records/central_read.h"
#include "records/odbc_session.h"
#include "status/shown_text.h"

namespace {

constexpr int kDiagnosticsShown = 20;  // then only counted: a garbage file must not flood the terminal

// --since / --until: a date (midnight UTC), a time to the second or to the
// millisecond, as the records write it.
bool ParseBound(std::string text, int64_t* millis) {
  if (text.size() == 10) text += "T00:00:00.000Z";
  else if (text.size() == 20 && text.back() == 'Z') text.insert(19, ".000");
  return ParseUtcMillis(text, millis);
}

}  // namespace

int RunReportCommand(const ReportOptions& options) {
  SummaryBuilder builder;
  int shown = 0;
  uint64_t unshown = 0;
  const ReadDiagnostic diagnostic = [&](const std::string& text, bool warning) {
    if (shown++ < kDiagnosticsShown)
      std::fprintf(stderr, "lormix: %s%s\n", warning ? "warning: " : "", ShownText(text, kShownLineMax).c_str());
    else
      ++unshown;
  };
  int64_t since = INT64_MIN, until = INT64_MAX;
  for (const auto& [given, bound] : {std::pair{&options.since, &since}, std::pair{&options.until, &until}}) {
    if (!given->empty() && !ParseBound(*given, bound)) {
      std::fprintf(stderr, "lormix: the time %s is not one of ours: write YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or "
                   "YYYY-MM-DDTHH:MM:SS.mmmZ (UTC)\n", ShownText(*given).c_str());
      return kExitUsage;
    }
  }
  // Records outside --since / --until are left out, from files as from the database.
  const auto add = [&](const RecordedCycle& r) {
    if (r.startMs >= since && r.startMs < until) builder.Add(r);
  };
  uint64_t databaseFiles = 0;
  if (!options.from.empty()) {
    std::string connection, error;
    if (!ResolveConnection(options.from, &connection, &error)) {
      std::fprintf(stderr, "lormix: %s\n", ShownText(error, kShownLineMax).c_str());
      return kExitUsage;
    }
    ReadCounts counts;
    if (!ReadCentralRecords(connection, since, until, add, diagnostic, &counts, &databaseFiles, &error,
                            options.dbTimeout)) {
      std::fprintf(stderr, "lormix: cannot read the records from the database: %s; check the DSN and that the "
                   "table was made with lormix forward --init\n", ShownText(error, kShownLineMax).c_str());
      return kExitNotForwarded;
    }
    builder.AddFileCounts(counts);
  }
  std::vector<char> buffer(1 << 20);
  for (const std::string& path : options.files) {
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "lormix: cannot read the record file %s: %s; check the path and its permissions\n",
                   ShownText(path).c_str(), std::strerror(errno));
      return kExitRecordError;
    }
    builder.AddFileCounts(ReadRecords(in, path, add, diagnostic));
    if (in.bad()) {
      std::fprintf(stderr, "lormix: cannot read the record file %s to its end; check the disk\n",
                   ShownText(path).c_str());
      return kExitRecordError;
    }
  }
  if (unshown > 0) std::fprintf(stderr, "lormix: %llu more line(s) skipped, not shown\n", static_cast<unsigned long long>(unshown));

  ProductionSummary summary = builder.Summarize();
  // The identities and units are done with: free them before the output is
  // built, so the two never take memory at once.
  builder = SummaryBuilder();
  if (!options.from.empty()) summary.files = databaseFiles;  // the files the records were forwarded from
  if (!options.html.empty()) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string page = SummaryPage(summary, FormatUtcMillis(now.count()));
    std::FILE* file = std::fopen(options.html.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(page.data(), 1, page.size(), file) == page.size();
    int error = errno;
    // What is still buffered goes out at fclose: a disk that fills then says so there.
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (written && !closed) error = errno;
    if (file == nullptr || !closed || !written) {
      std::fprintf(stderr, "lormix: cannot write the page %s: %s; choose a writable place for --html\n",
                   ShownText(options.html).c_str(), std::strerror(error));
      return kExitRecordError;
    }
  }
  if (options.json)
    std::printf("%s\n", SummaryJson(summary).c_str());
  else
    std::fputs(SummaryText(summary).c_str(), stdout);
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitRecordError;
}
