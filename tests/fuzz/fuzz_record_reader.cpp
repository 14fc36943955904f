// Fuzz target: the record reader and the report's figures fed arbitrary
// record files. Whatever the bytes, reading never crashes or runs past its
// input, every line is accounted for exactly once (a record, skipped, blank),
// and the figures agree with what was read. Each input is read twice: as a
// file, and set into a valid record's "devices" array, so that mutations
// spend their time on the nesting of devices (arrays, objects and keys where
// a device, its identity or its image should be) and not on reaching it.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "records/production_summary.h"
#include "records/record_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Check(const std::string& text) {
  std::istringstream in(text);
  SummaryBuilder builder;
  uint64_t records = 0, devices = 0, diagnostics = 0;
  const ReadCounts counts = ReadRecords(
      in, "fuzz.jsonl",
      [&](const RecordedCycle& r) {
        ++records;
        devices += r.devices.size();
        Require(r.line >= 1);
        Require(FormatUtcMillis(r.endMs) == r.end);  // a time read back is the one written
        builder.Add(r);
      },
      [&](const std::string& d, bool) {
        ++diagnostics;
        Require(d.rfind("fuzz.jsonl:", 0) == 0);
      });
  builder.AddFileCounts(counts);

  uint64_t lines = 0;
  for (const char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  Require(counts.records == records);
  Require(counts.tornTail <= 1);
  Require(diagnostics == counts.tornTail + counts.unknownVersion + counts.bad);
  const uint64_t seen = counts.records + counts.tornTail + counts.unknownVersion + counts.bad + counts.blank;
  // A file taken for no record file, or a torn tail, stops the reading early.
  Require(counts.notRecordFile || counts.tornTail ? seen <= lines : seen == lines);

  const ProductionSummary s = builder.Summarize();
  Require(s.records + s.duplicates == records && s.devices <= devices);
  uint64_t byOutcome = 0;
  for (const uint64_t n : s.unitsBy) byOutcome += n;
  Require(byOutcome == s.units && s.units <= devices);
  Require(s.firstPassUnits <= s.units);
  Require(s.redo.size() == s.unitsBy[static_cast<int>(Outcome::kNoImage)] + s.unitsBy[static_cast<int>(Outcome::kFailed)]);
  Require(s.medianMs <= s.p95Ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(text);
  std::string devices = text;
  for (char& c : devices)
    if (c == '\n') c = ' ';
  Check(R"({"v":1,"start":"2026-12-12T12:00:00.000Z","end":"2026-12-12T12:00:21.591Z","x":[{"state":"s"}],)"
        R"("devices":[)" + devices + R"(],"result":0})" "\n");
  return 0;
}
