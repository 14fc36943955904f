// The production report's figures: each unit judged by its last record
// whatever order the records come in, the first-pass yield by its first, the
// redo list, cycle-time percentiles, failures and stations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "station/production_summary.h"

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
  return c;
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

// Two records of a unit that end at the same millisecond: the one read later counts.
TEST(ProductionSummary, AmongEqualEndTimesTheLaterReadWins) {
  SummaryBuilder builder;
  builder.Add(Cycle(0, "A1", 0, "updated", {{1, 1, "committed"}}));
  builder.Add(Cycle(0, "A2", 201, "an image frame was not accepted in five attempts", {{1, 1, "failed"}}));
  const ProductionSummary s = builder.Summarize();
  ASSERT_EQ(s.redo.size(), 1u);
  EXPECT_EQ(s.redo[0].adapter, "A2");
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
