// lormix report: reads record files one record at a time and prints what a
// line lead asks at the end of a shift.
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"
#include "cli/report.h"
#include "station/central_read.h"
#include "station/odbc_session.h"
#include "status/shown_text.h"

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr int kDiagnosticsShown = 20;  // then only counted: a garbage file must not flood the terminal

std::string Unit(uint32_t idA, uint32_t idB) {
  char text[32];
  std::snprintf(text, sizeof text, "(%05u:%05u)", idA, idB);
  return text;
}

std::string Percent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", fraction * 100.0);
  return text;
}

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

double Rate(const Station& s) { return s.records > 0 ? static_cast<double>(s.failed) / static_cast<double>(s.records) : 0; }

std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text + "\n";
}

// Names and texts from the records, as the terminal may be given them.
constexpr size_t kNameShown = 64;
std::string Shown(const std::string& name, const char* empty) {
  return name.empty() ? empty : ShownText(name, kNameShown);
}

OrderedJson StationsJson(const std::map<std::string, Station>& stations, const char* key) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [name, s] : stations)
    list.push_back({{key, name}, {"records", s.records}, {"failed", s.failed}, {"failure_rate", Rate(s)}});
  return list;
}

// --since / --until: a date (midnight UTC), a time to the second or to the
// millisecond, as the records write it.
bool ParseBound(std::string text, int64_t* millis) {
  if (text.size() == 10) text += "T00:00:00.000Z";
  else if (text.size() == 20 && text.back() == 'Z') text.insert(19, ".000");
  return ParseUtcMillis(text, millis);
}

}  // namespace

std::string SummaryJson(const ProductionSummary& s) {
  OrderedJson j;
  j["files"] = s.files;
  j["records"] = s.records;
  j["devices"] = s.devices;
  j["skipped"] = {{"torn_last_lines", s.tornTails},
                  {"unknown_version", s.unknownVersion},
                  {"not_records", s.badLines},
                  {"not_record_files", s.notRecordFiles},
                  {"duplicates", s.duplicates}};
  j["units"] = {{"seen", s.units},
                {"committed", s.unitsBy[static_cast<int>(Outcome::kCommitted)]},
                {"up_to_date", s.unitsBy[static_cast<int>(Outcome::kUpToDate)]},
                {"no_image", s.unitsBy[static_cast<int>(Outcome::kNoImage)]},
                {"failed", s.unitsBy[static_cast<int>(Outcome::kFailed)]}};
  j["first_pass_yield"] = s.firstPassYield >= 0 ? OrderedJson(s.firstPassYield) : OrderedJson(nullptr);
  j["verified_yield"] = s.verifiedYield >= 0 ? OrderedJson(s.verifiedYield) : OrderedJson(nullptr);
  j["committed_not_verified"] = s.committedNotVerified;
  j["cycle_time_ms"] = s.medianMs >= 0 ? OrderedJson{{"median", s.medianMs}, {"p95", s.p95Ms}} : OrderedJson(nullptr);
  OrderedJson failures = OrderedJson::array();
  for (const ResultCount& f : s.failures) failures.push_back({{"result", f.result}, {"result_text", f.text}, {"count", f.count}});
  j["failures"] = failures;
  j["adapters"] = StationsJson(s.adapters, "adapter");
  j["hosts"] = StationsJson(s.hosts, "host");
  OrderedJson redo = OrderedJson::array();
  for (const RedoUnit& r : s.redo)
    redo.push_back({{"id_a", r.idA}, {"id_b", r.idB}, {"state", r.state}, {"result", r.result},
                    {"result_text", r.resultText}, {"last_seen", r.lastSeen}, {"host", r.host},
                    {"adapter", r.adapter}, {"file", r.file}, {"line", r.line}});
  j["redo"] = redo;
  // Bytes a record holds that are no UTF-8 (a serial number's) become U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string SummaryText(const ProductionSummary& s) {
  std::string out;
  out += Line("%llu record(s) in %llu file(s), %llu device(s)", static_cast<unsigned long long>(s.records),
              static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.devices));
  const uint64_t skipped = s.tornTails + s.unknownVersion + s.badLines;
  if (skipped > 0)
    out += Line("skipped: %llu torn last line(s), %llu of an unknown format version, %llu not record(s)",
                static_cast<unsigned long long>(s.tornTails), static_cast<unsigned long long>(s.unknownVersion),
                static_cast<unsigned long long>(s.badLines));
  if (s.duplicates > 0)
    out += Line("counted once: %llu record(s) read more than once (a file given twice, or a copy)",
                static_cast<unsigned long long>(s.duplicates));
  out += "\n";
  out += Line("Units seen          %8llu  (by their two ID numbers; by each unit's last record:)",
              static_cast<unsigned long long>(s.units));
  for (int o = 0; o < kOutcomes; ++o)
    out += Line("  %-17s %8llu", OutcomeName(static_cast<Outcome>(o)), static_cast<unsigned long long>(s.unitsBy[o]));
  if (s.firstPassYield >= 0)
    out += Line("First-pass yield    %8s  (%llu of %llu units committed or up to date on their first record)",
                Percent(s.firstPassYield).c_str(), static_cast<unsigned long long>(s.firstPassUnits),
                static_cast<unsigned long long>(s.units));
  else
    out += Line("First-pass yield           -");
  if (s.verifiedYield >= 0)
    out += Line("Verified yield      %8s  (%llu of %llu units seen at the new level after their commit, or up to date)",
                Percent(s.verifiedYield).c_str(), static_cast<unsigned long long>(s.verifiedUnits),
                static_cast<unsigned long long>(s.units));
  else
    out += Line("Verified yield             -");
  if (s.committedNotVerified > 0)
    out += Line("Committed, NOT verified %4llu  unit(s): they answered the final frame, not the question after it",
                static_cast<unsigned long long>(s.committedNotVerified));
  if (s.medianMs >= 0)
    out += Line("Cycle time          median %s, 95th percentile %s", Seconds(s.medianMs).c_str(), Seconds(s.p95Ms).c_str());
  else
    out += Line("Cycle time                 -");

  out += "\nFailed cycles by result\n";
  if (s.failures.empty()) out += "  none\n";
  for (const ResultCount& f : s.failures)
    out += Line("  %6d %8llu  %s", f.result, static_cast<unsigned long long>(f.count), ShownText(f.text).c_str());

  auto stations = [&](const char* title, const std::map<std::string, Station>& list) {
    out += Line("\n%-20s %8s %8s %8s", title, "records", "failed", "rate");
    for (const auto& [name, st] : list)
      out += Line("  %-18s %8llu %8llu %8s", Shown(name, "(unknown)").c_str(), static_cast<unsigned long long>(st.records),
                  static_cast<unsigned long long>(st.failed), Percent(Rate(st)).c_str());
  };
  stations("Per adapter", s.adapters);
  stations("Per host", s.hosts);

  out += Line("\nRedo list: %llu unit(s) whose last record is neither a success nor up to date",
              static_cast<unsigned long long>(s.redo.size()));
  if (!s.redo.empty())
    out += Line("  %-13s %-14s %-24s %-12s %-10s %s", "unit", "state", "last seen (UTC)", "host", "adapter", "result");
  for (const RedoUnit& r : s.redo)
    out += Line("  %-13s %-14s %-24s %-12s %-10s %d %s", Unit(r.idA, r.idB).c_str(), Shown(r.state, "-").c_str(),
                r.lastSeen.c_str(), Shown(r.host, "-").c_str(), Shown(r.adapter, "-").c_str(), r.result,
                ShownText(r.resultText).c_str());
  return out;
}

int RunReportCommand(const Options& options) {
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
  for (const std::string& path : options.reportFiles) {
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
