// The production report's figures: each unit judged by its last record
// whatever order the records come in, the first-pass yield by its first, the
// redo list, cycle-time percentiles, failures and stations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "records/identity_set.h"
#include "records/production_summary.h"

namespace {

struct Dev {
  uint32_t idA, idB;
  const char* state;
};

// A record ending `minute` minutes after 10:00 UTC on 2026-12-12.
RecordedCycle Cycle(int minute, const char* adapter, int result, const char* text, std::vector<Dev> devices,
                    int64_t durationMs = 20000, const char* host = "bench-1") {
  RecordedCycle c;
  const int64_t base = 1797069600000;  // 2026-12-12T10:00:00.000Z
  c.endMs = base + int64_t{minute} * 60000;
  c.startMs = c.endMs - durationMs;
  c.end = FormatUtcMillis(c.endMs);
  c.durationMs = durationMs;
  c.host = host;
  c.adapter = adapter;
  c.result = result;
  c.resultText = text;
  for (const Dev& d : devices) c.devices.push_back({d.idA, d.idB, d.state, "", ""});
  c.file = "f.jsonl";
  c.line = static_cast<uint64_t>(minute) + 1;
  // As the reader hashes a line: the same fields, the same record.
  std::string content = c.end + host + adapter + std::to_string(result) + text + std::to_string(durationMs);
  for (const Dev& d : devices) content += std::to_string(d.idA) + ":" + std::to_string(d.idB) + d.state;
  c.content = std::hash<std::string>{}(content);
  return c;
}

// The figures a tie or a duplicate could change.
std::string Outcomes(const ProductionSummary& s) {
  std::string out = "records " + std::to_string(s.records) + ", first pass " + std::to_string(s.firstPassUnits);
  for (const uint64_t n : s.unitsBy) out += " " + std::to_string(n);
  for (const RedoUnit& r : s.redo) out += ", redo " + std::to_string(r.idA) + " " + r.state + " " + r.adapter;
  return out;
}

std::vector<RecordedCycle> Shift() {
  return {
      Cycle(0, "A1", 201, "an image frame was not accepted in five attempts", {{1, 1, "failed"}}),
      Cycle(60, "A2", 0, "updated", {{1, 1, "committed"}}),                            // 1:1 redone: fine
      Cycle(5, "A1", 0, "updated", {{2, 2, "committed"}}),                             // first pass
      Cycle(6, "A1", 122, "the device is up to date", {{3, 3, "up-to-date"}}),         // first pass
      Cycle(7, "A2", 121, "no image fits the device", {{4, 4, "no-image"}}),           // redo
      Cycle(8, "A2", 0, "updated", {{5, 5, "committed"}}),
      Cycle(120, "A1", 1, "device lost: not detected, or the final frame not echoed", {{5, 5, "failed"}}),  // redo
      Cycle(9, "A2", 9, "interrupted", {{6, 6, "committed"}, {7, 7, "interrupted"}}),  // unknown code
      Cycle(10, "A1", 1, "device lost: not detected, or the final frame not echoed", {}, 20000, "bench-2"),
  };
}

TEST(ProductionSummary, UnitsAreJudgedByTheirLastRecordInAnyOrder) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "records in reverse" : "records as written");
    std::vector<RecordedCycle> records = Shift();
    if (reversed) std::reverse(records.begin(), records.end());
    SummaryBuilder builder;
    for (const RecordedCycle& r : records) builder.Add(r);
    const ProductionSummary s = builder.Summarize();
    EXPECT_EQ(s.records, 9u);
    EXPECT_EQ(s.devices, 9u);
    EXPECT_EQ(s.units, 7u);
    EXPECT_EQ(s.unitsBy[static_cast<int>(Outcome::kCommitted)], 3u);  // 1:1, 2:2, 6:6
    EXPECT_EQ(s.unitsBy[static_cast<int>(Outcome::kUpToDate)], 1u);
    EXPECT_EQ(s.unitsBy[static_cast<int>(Outcome::kNoImage)], 1u);
    EXPECT_EQ(s.unitsBy[static_cast<int>(Outcome::kFailed)], 2u);  // 5:5, 7:7
    EXPECT_EQ(s.firstPassUnits, 4u);                                 // 2:2, 3:3, 5:5, 6:6
    EXPECT_DOUBLE_EQ(s.firstPassYield, 4.0 / 7.0);

    ASSERT_EQ(s.redo.size(), 3u);  // by when last seen
    EXPECT_EQ(s.redo[0].idA, 4u);
    EXPECT_EQ(s.redo[0].state, "no-image");
    EXPECT_EQ(s.redo[0].lastSeen, "2026-12-12T10:07:00.000Z");
    EXPECT_EQ(s.redo[1].idA, 7u);
    EXPECT_EQ(s.redo[1].state, "interrupted");
    EXPECT_EQ(s.redo[1].result, 9);
    EXPECT_EQ(s.redo[1].resultText, "interrupted");
    EXPECT_EQ(s.redo[2].idA, 5u);
    EXPECT_EQ(s.redo[2].adapter, "A1");
    EXPECT_EQ(s.redo[2].host, "bench-1");
    EXPECT_EQ(s.redo[2].lastSeen, "2026-12-12T12:00:00.000Z");
    EXPECT_EQ(s.redo[2].line, 121u);

    // Failed cycles: result 1 twice, 201 and the unknown 9 once each; 121 and 122 are no failures.
    ASSERT_EQ(s.failures.size(), 3u);
    EXPECT_EQ(s.failures[0].result, 1);
    EXPECT_EQ(s.failures[0].count, 2u);
    uint64_t failed = 0;
    for (const ResultCount& f : s.failures) failed += f.count;
    EXPECT_EQ(failed, 4u);
    EXPECT_EQ(s.adapters.at("A1").records, 5u);
    EXPECT_EQ(s.adapters.at("A1").failed, 3u);
    EXPECT_EQ(s.adapters.at("A2").records, 4u);
    EXPECT_EQ(s.adapters.at("A2").failed, 1u);
    EXPECT_EQ(s.hosts.at("bench-2").failed, 1u);

    // Devices per hour by outcome: 10h has 8 (one cycle found no identity), 11h 1, 12h 1.
    ASSERT_EQ(s.perHour.size(), 3u);
    EXPECT_EQ(s.perHour.begin()->second, (std::vector<uint64_t>{3, 1, 1, 2}));
  }
}

// Records of a unit that end in the same millisecond: a failure comes before
// a success, and among equals the records' own fields decide, so the order
// the files are given in never changes a figure.
TEST(ProductionSummary, TiesInOneMillisecondAreDecidedAlikeInEitherOrder) {
  const RecordedCycle ok = Cycle(0, "A1", 0, "updated", {{1, 1, "committed"}});
  const RecordedCycle bad = Cycle(0, "A2", 201, "an image frame was not accepted in five attempts", {{1, 1, "failed"}});
  const RecordedCycle lost = Cycle(0, "A3", 1, "device lost", {{2, 2, "failed"}});
  const RecordedCycle stopped = Cycle(0, "A4", -1, "interrupted", {{2, 2, "interrupted"}});
  struct Case {
    const char* what;
    std::vector<RecordedCycle> records;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a failure and a success", {ok, bad}, "records 2, first pass 0 1 0 0 0"},
      {"two failures", {lost, stopped}, "records 2, first pass 0 0 0 0 1, redo 2 failed A3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool reversed : {false, true}) {
      std::vector<RecordedCycle> records = c.records;
      if (reversed) std::reverse(records.begin(), records.end());
      SummaryBuilder builder;
      for (const RecordedCycle& r : records) builder.Add(r);
      EXPECT_EQ(Outcomes(builder.Summarize()), c.expected) << (reversed ? "reversed" : "as given");
    }
  }
}

// The same file given twice, a copy beside the file, a line repeated: each
// record counts once, by its "id" when it has one, else by its content.
TEST(ProductionSummary, ARecordReadTwiceCountsOnce) {
  const std::vector<RecordedCycle> shift = Shift();
  SummaryBuilder once, twice;
  for (const RecordedCycle& r : shift) once.Add(r);
  for (int copy = 0; copy < 2; ++copy)
    for (RecordedCycle r : shift) {
      r.file = copy == 0 ? "a.jsonl" : "copy-of-a.jsonl";
      twice.Add(r);
    }
  const ProductionSummary one = once.Summarize(), two = twice.Summarize();
  EXPECT_EQ(Outcomes(two), Outcomes(one));
  EXPECT_EQ(two.devices, one.devices);
  EXPECT_EQ(two.failures.size(), one.failures.size());
  EXPECT_EQ(two.failures[0].count, one.failures[0].count);
  EXPECT_EQ(two.adapters.at("A1").records, one.adapters.at("A1").records);
  EXPECT_EQ(two.medianMs, one.medianMs);
  EXPECT_EQ(two.duplicates, shift.size());

  // An identity outweighs the content: the same "id" written differently is
  // one record, different ids are two even where the content is the same.
  RecordedCycle a = Cycle(0, "A1", 0, "updated", {{1, 1, "committed"}});
  RecordedCycle b = a, c = a;
  a.id = b.id = "bench-1/0001";
  b.content = a.content + 1;
  c.id = "bench-1/0002";
  SummaryBuilder ids;
  for (const RecordedCycle& r : {a, b, c}) ids.Add(r);
  const ProductionSummary s = ids.Summarize();
  EXPECT_EQ(s.records, 2u);
  EXPECT_EQ(s.duplicates, 1u);
}

// The compact set the summary keeps its record identities in, against a
// reference: the extremes, many identities in one run (the top 16 bits the
// same), and random ones, each offered twice in a shuffled order.
TEST(IdentitySet, TellsANewIdentityFromOneMetBefore) {
  std::vector<uint64_t> ids = {0, 1, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 48, (uint64_t{1} << 48) - 1};
  for (uint64_t i = 0; i < 5000; ++i) ids.push_back(0xABCD000000000000u | (i * 0x9E3779B97F4Au & 0xFFFFFFFFFFFFu));
  std::mt19937_64 random(42);
  for (int i = 0; i < 100000; ++i) ids.push_back(random());
  std::vector<uint64_t> offered = ids;
  offered.insert(offered.end(), ids.begin(), ids.end());
  std::shuffle(offered.begin(), offered.end(), random);
  IdentitySet set;
  std::set<uint64_t> reference;
  size_t disagreements = 0;
  for (const uint64_t id : offered)
    if (set.Insert(id) != reference.insert(id).second) ++disagreements;
  EXPECT_EQ(disagreements, 0u);
  EXPECT_EQ(set.size(), reference.size());
}

TEST(ProductionSummary, CycleTimeIsTheNearestRankMedianAnd95thPercentile) {
  struct Case {
    const char* name;
    std::vector<int64_t> durations;
    int64_t median, p95;
  };
  std::vector<int64_t> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i * 1000);
  const std::vector<Case> cases = {
      {"one", {21591}, 21591, 21591},
      {"twenty", twenty, 10000, 19000},
      {"beyond two minutes: by the second", {1000, 150500, 150900}, 150000, 150000},
      {"at the two-minute edge", {119999, 120000, 120999}, 120000, 120000},
      {"no duration given", {-1}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryBuilder builder;
    int minute = 0;
    for (const int64_t d : c.durations) builder.Add(Cycle(minute++, "A1", 0, "updated", {{1, 1, "committed"}}, d));
    const ProductionSummary s = builder.Summarize();
    EXPECT_EQ(s.medianMs, c.median);
    EXPECT_EQ(s.p95Ms, c.p95);
    uint64_t inHistogram = 0;
    for (const uint64_t n : s.histogram) inHistogram += n;
    EXPECT_EQ(inHistogram, c.median < 0 ? 0 : c.durations.size());
  }
}

TEST(ProductionSummary, NoRecordsGiveAnEmptyReport) {
  SummaryBuilder builder;
  builder.AddFileCounts(ReadCounts{});
  const ProductionSummary s = builder.Summarize();
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.units, 0u);
  EXPECT_EQ(s.firstPassYield, -1);
  EXPECT_EQ(s.medianMs, -1);
  EXPECT_TRUE(s.redo.empty());
  EXPECT_TRUE(s.histogram.empty());
  EXPECT_TRUE(s.perHour.empty());
}

}  // namespace

namespace {

// A record of one device with the verify step's verdict.
RecordedCycle Verified(int minute, uint32_t id, int result, const char* state, const char* verify) {
  RecordedCycle c = Cycle(minute, "A1", result, result == 205 ? "the device did not take the new firmware" : "updated",
                          {{id, id, state}});
  c.devices[0].verify = verify;
  return c;
}

// Verified yield counts only what the devices said after their commit (or
// found up to date); a success on R6 alone stands apart, and a unit that did
// not take its firmware is named for redo. Records of format 1 (no verdict)
// count as neither verified nor not.
TEST(ProductionSummary, VerifiedYieldTakesTheDevicesWordAfterTheCommit) {
  SummaryBuilder builder;
  builder.Add(Verified(1, 1, 0, "committed", "verified"));
  builder.Add(Verified(2, 2, 0, "committed", "not-verified"));
  builder.Add(Verified(3, 3, 205, "not-taken", "not-taken"));
  builder.Add(Verified(4, 4, 0, "committed", ""));  // format 1
  builder.Add(Cycle(5, "A1", 122, "the device is up to date", {{5, 5, "up-to-date"}}));
  // Not taken first, verified on the redo: the unit ends verified.
  builder.Add(Verified(6, 6, 205, "not-taken", "not-taken"));
  builder.Add(Verified(7, 6, 0, "committed", "verified"));
  // R6 and not seen after it, as records say it now: committed on its word.
  builder.Add(Verified(8, 8, 0, "acknowledged", "not-verified"));
  // Its final frame unanswered, not seen after it: to be done again.
  builder.Add(Verified(9, 9, 2, "unconfirmed", "not-verified"));
  const ProductionSummary s = builder.Summarize();
  EXPECT_EQ(s.units, 8u);
  EXPECT_EQ(s.verifiedUnits, 3u);  // 1:1, 5:5, 6:6
  EXPECT_DOUBLE_EQ(s.verifiedYield, 3.0 / 8.0);
  EXPECT_EQ(s.committedNotVerified, 2u);  // 2:2, 8:8
  EXPECT_EQ(s.firstPassUnits, 5u);        // 1:1, 2:2, 4:4, 5:5, 8:8
  ASSERT_EQ(s.redo.size(), 2u);
  EXPECT_EQ(s.redo[0].idA, 3u);
  EXPECT_EQ(s.redo[0].state, "not-taken");
  EXPECT_EQ(s.redo[0].resultText, "the device did not take the new firmware");
  EXPECT_EQ(s.redo[1].idA, 9u);
  EXPECT_EQ(s.redo[1].state, "unconfirmed");
}

}  // namespace
