// Reading record files back: whole records, and every kind of line a record
// file may hold after a crash, a newer lormix or a wrong file, each reported
// with its file and line and skipped.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "records/record_reader.h"

namespace {

const std::string kRecord =
    R"({"v":1,"start":"2026-12-12T12:00:00.000Z","end":"2026-12-12T12:00:21.591Z","duration_ms":21591,)"
    R"("host":"bench-1","adapter":"LMX00001","path":"direct","devices":[{"role":"direct","before":)"
    R"({"id_a":12,"id_b":345,"h":"0A21","b":"0235","s":"0100"},"after":null,"image":{"name":"TQ410_EN",)"
    R"("version":"01.20"},"no_image":null,"progress":100,"state":"committed"}],"result":0,)"
    R"("result_text":"updated","retried_frames":0})";

struct Read {
  ReadCounts counts;
  std::vector<RecordedCycle> records;
  std::vector<std::string> diagnostics;
};

Read ReadText(const std::string& text) {
  std::istringstream in(text);
  Read r;
  r.counts = ReadRecords(
      in, "f.jsonl", [&](const RecordedCycle& c) { r.records.push_back(c); },
      [&](const std::string& d, bool warning) { r.diagnostics.push_back((warning ? "W " : "E ") + d); });
  return r;
}

TEST(RecordReader, AWholeRecordGivesWhatTheReportNeeds) {
  const Read r = ReadText(kRecord + "\n");
  ASSERT_EQ(r.records.size(), 1u);
  const RecordedCycle& c = r.records[0];
  EXPECT_EQ(c.file, "f.jsonl");
  EXPECT_EQ(c.line, 1u);
  EXPECT_EQ(c.endMs - c.startMs, 21591);
  EXPECT_EQ(c.end, "2026-12-12T12:00:21.591Z");
  EXPECT_EQ(c.durationMs, 21591);
  EXPECT_EQ(c.host, "bench-1");
  EXPECT_EQ(c.adapter, "LMX00001");
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.resultText, "updated");
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_EQ(c.devices[0].idA, 12u);
  EXPECT_EQ(c.devices[0].idB, 345u);
  EXPECT_EQ(c.devices[0].state, "committed");
  EXPECT_EQ(c.devices[0].imageName, "TQ410_EN");
  EXPECT_TRUE(r.diagnostics.empty());
}

// The writer's escapes for bytes past ASCII come back as those bytes.
TEST(RecordReader, HostAndSerialBytesComeBackAsWritten) {
  std::string line = kRecord;
  line.replace(line.find("bench-1"), 7, "b\\u00c3\\u00a4nk");
  const Read r = ReadText(line + "\n");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].host, "b\xC3\xA4nk");
}

TEST(RecordReader, LinesThatAreNoRecordsAreSkippedAndNamed) {
  const std::string v3 = R"({"v":3,"whatever":[]})";
  struct Case {
    const char* name;
    std::string text;
    size_t records;
    uint64_t torn, unknown, bad, blank;
    bool notRecordFile;
    std::vector<std::string> diagnostics;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, 0, 0, 0, 0, false, {}},
      {"blank lines and CRLF", "\n" + kRecord + "\r\n\n", 1, 0, 0, 0, 2, false, {}},
      {"last record without newline is whole", kRecord, 1, 0, 0, 0, 0, false, {}},
      {"torn last line", kRecord + "\n" + kRecord.substr(0, 90), 1, 1, 0, 0, 0, false,
       {"W f.jsonl:2: the last line is cut short (a write torn by a crash?): skipped"}},
      {"unknown v", kRecord + "\n" + v3 + "\n" + kRecord + "\n", 2, 0, 1, 0, 0, false,
       {"W f.jsonl:2: a record of an unknown format version (a newer lormix?): skipped"}},
      {"not JSON in the middle", kRecord + "\nhello\n" + kRecord + "\n", 2, 0, 0, 1, 0, false,
       {"E f.jsonl:2: not JSON: skipped"}},
      {"not a record file", "name,serial\nx,y\n", 0, 0, 0, 1, 0, true,
       {"E f.jsonl:1: not a record file (the first line is not JSON): skipped"}},
      {"JSON but no object", "[1,2]\n", 0, 0, 0, 1, 0, false, {"E f.jsonl:1: not a record (no JSON object): skipped"}},
      {"no v", "{\"a\":1}\n", 0, 0, 0, 1, 0, false, {"E f.jsonl:1: not a record (no \"v\"): skipped"}},
      {"bad time", R"({"v":1,"start":"yesterday","end":"2026-12-12T12:00:21.591Z","result":0,"devices":[]})" "\n", 0, 0, 0, 1,
       0, false, {"E f.jsonl:1: not a record (no \"start\" and \"end\" time): skipped"}},
      {"result a string",
       R"({"v":1,"start":"2026-12-12T12:00:00.000Z","end":"2026-12-12T12:00:21.591Z","result":"0","devices":[]})" "\n", 0,
       0, 0, 1, 0, false, {"E f.jsonl:1: not a record (no \"result\" or \"devices\"): skipped"}},
      {"device without IDs",
       R"({"v":1,"start":"2026-12-12T12:00:00.000Z","end":"2026-12-12T12:00:21.591Z","result":0,"devices":[{"before":{"id_a":-1,"id_b":2}}]})" "\n",
       0, 0, 0, 1, 0, false, {"E f.jsonl:1: not a record (a device without its ID numbers): skipped"}},
      {"binary", std::string("\x00\xFF\xFE{\n", 5), 0, 0, 0, 1, 0, true,
       {"E f.jsonl:1: not a record file (the first line is not JSON): skipped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadText(c.text);
    EXPECT_EQ(r.records.size(), c.records);
    EXPECT_EQ(r.counts.records, c.records);
    EXPECT_EQ(r.counts.tornTail, c.torn);
    EXPECT_EQ(r.counts.unknownVersion, c.unknown);
    EXPECT_EQ(r.counts.bad, c.bad);
    EXPECT_EQ(r.counts.blank, c.blank);
    EXPECT_EQ(r.counts.notRecordFile, c.notRecordFile);
    EXPECT_EQ(r.diagnostics, c.diagnostics);
  }
  // Records after a skipped line keep their own line numbers.
  const Read r = ReadText(kRecord + "\nhello\n" + kRecord + "\n");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1].line, 3u);
}

// Lines are parsed a batch ahead on a second thread: across many batches the
// records, their line numbers and the diagnostics still come in the file's
// order, each record with its own fields, up to a torn last line.
TEST(RecordReader, LinesParsedOnASecondThreadComeInTheFilesOrder) {
  std::string text;
  std::vector<std::string> expected;
  std::vector<uint64_t> recordLines;
  const uint64_t lines = 5000;
  for (uint64_t n = 1; n <= lines; ++n) {
    if (n % 511 == 0) {
      text += "\n";
    } else if (n % 700 == 0) {
      text += "not json\n";
      expected.push_back("E f.jsonl:" + std::to_string(n) + ": not JSON: skipped");
    } else {
      std::string line = kRecord;
      line.replace(line.find("21591"), 5, std::to_string(n));  // duration_ms: the line number
      text += line + "\n";
      recordLines.push_back(n);
    }
  }
  text += kRecord.substr(0, 80);
  expected.push_back("W f.jsonl:" + std::to_string(lines + 1) +
                     ": the last line is cut short (a write torn by a crash?): skipped");
  const Read r = ReadText(text);
  EXPECT_EQ(r.diagnostics, expected);
  EXPECT_EQ(r.counts.blank, lines / 511);
  EXPECT_EQ(r.counts.tornTail, 1u);
  ASSERT_EQ(r.records.size(), recordLines.size());
  size_t wrong = 0;
  for (size_t i = 0; i < r.records.size(); ++i)
    if (r.records[i].line != recordLines[i] || r.records[i].durationMs != static_cast<int64_t>(recordLines[i])) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

// A file that is no record file is read no further than its first line that
// is not blank, however long it is.
TEST(RecordReader, NoRecordFileIsReadPastItsFirstLine) {
  std::string text = "\nname,serial\n";
  const auto firstLineEnd = static_cast<std::streamoff>(text.size());
  for (int i = 0; i < 10000; ++i) text += "x,y\n";
  std::istringstream in(text);
  const ReadCounts counts = ReadRecords(in, "f.csv", [](const RecordedCycle&) {}, [](const std::string&, bool) {});
  EXPECT_TRUE(counts.notRecordFile);
  EXPECT_EQ(counts.blank, 1u);
  EXPECT_EQ(in.tellg(), firstLineEnd);
}

// Keys inside other objects and arrays, containers where a device or its
// identity should be, numbers at the edge of 64 bits: never a crash, never a
// field taken from the wrong place.
TEST(RecordReader, HostileNestingAndNumbersAreReadSafely) {
  const std::string head = R"({"v":1,"start":"2026-12-12T12:00:00.000Z","end":"2026-12-12T12:00:21.591Z","result":0,)";
  const std::string device = R"({"before":{"id_a":12,"id_b":345},"state":"committed"})";
  struct Case {
    const char* name;
    std::string line;
    int parsed;          // ParseRecordLine's answer
    size_t devices;      // for a record
    const char* state;   // of its first device
  };
  const std::vector<Case> cases = {
      {"a device key in an earlier array", R"({"x":[{"state":0}],"devices":[["s"]]})", -1, 0, ""},
      {"a device that is an array", head + R"("devices":[["committed"]]})", -1, 0, ""},
      {"a device after an array", head + R"("x":[{"state":"failed"}],"devices":[[],)" + device + "]}", -1, 0, ""},
      {"an identity that is an array", head + R"("devices":[{"before":[{"id_a":1,"id_b":2}],"state":"x"}]})", -1,
       0, ""},
      {"devices inside another object", head + R"("meta":{"devices":[{"state":"failed"}]},"devices":[)" + device +
       "]}", 1, 1, "committed"},
      {"a state inside a nested object", head + R"("devices":[{"before":{"id_a":12,"id_b":345},)"
       R"("x":{"state":"failed"},"state":"committed"}]})", 1, 1, "committed"},
      {"an identity key under another key", head + R"("devices":[{"after":{"id_a":1},"before":)"
       R"({"id_b":345,"id_a":12},"state":"committed"}]})", 1, 1, "committed"},
      {"v the least 64-bit number", R"({"v":-9223372036854775808})", 0, 0, ""},
      {"v the largest 64-bit number", R"({"v":18446744073709551615})", 0, 0, ""},
      {"result past 32 bits", head.substr(0, head.size() - 11) + R"("result":-9223372036854775808,"devices":[]})", -1,
       0, ""},
      {"deeply nested", head + R"("devices":[)" + device + R"(],"x":)" + std::string(5000, '[') +
       std::string(5000, ']') + "}", 1, 1, "committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedCycle record;
    std::string why;
    EXPECT_EQ(ParseRecordLine(c.line, &record, &why), c.parsed) << why;
    if (c.parsed != 1) continue;
    ASSERT_EQ(record.devices.size(), c.devices);
    EXPECT_EQ(record.devices[0].state, c.state);
    EXPECT_EQ(record.devices[0].idA, 12u);
    EXPECT_EQ(record.devices[0].idB, 345u);
  }
}

// A record's own identity, and the hash of its line for one without.
TEST(RecordReader, ARecordCarriesItsIdentity) {
  std::string withId = kRecord;
  withId.insert(1, R"("id":"bench-1/42",)");
  const Read r = ReadText(kRecord + "\n" + withId + "\n" + kRecord + "\r\n");
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0].id, "");
  EXPECT_EQ(r.records[1].id, "bench-1/42");
  EXPECT_EQ(r.records[0].content, r.records[2].content) << "a line end is no content";
  EXPECT_NE(r.records[0].content, r.records[1].content);
}

// An editor's byte-order mark before a record is no part of it: the record
// is read, and is the same record as the line without it (as the forwarder
// stores it).
TEST(RecordReader, AByteOrderMarkIsNoPartOfTheRecord) {
  const Read r = ReadText("\xEF\xBB\xBF" + kRecord + "\n" + kRecord + "\n");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.records[0].content, r.records[1].content);
}

TEST(RecordReader, UtcTimesRoundTrip) {
  struct Case {
    const char* text;
    int64_t millis;
  };
  for (const Case& c : std::vector<Case>{{"1970-01-01T00:00:00.000Z", 0},
                                         {"2026-12-12T12:00:21.591Z", 1797076821591},
                                         {"2000-02-29T23:59:59.999Z", 951868799999},
                                         {"1969-12-31T23:59:59.000Z", -1000},
                                         {"0001-01-01T00:00:00.000Z", -62135596800000},
                                         {"9999-12-31T23:59:59.999Z", 253402300799999}}) {
    int64_t millis = 0;
    EXPECT_TRUE(ParseUtcMillis(c.text, &millis)) << c.text;
    EXPECT_EQ(millis, c.millis) << c.text;
    EXPECT_EQ(FormatUtcMillis(c.millis), c.text);
  }
  int64_t millis = 0;
  for (const char* bad : {"", "2026-12-12T12:00:21Z", "2026-13-12T12:00:21.591Z", "2026-12-12 12:00:21.591Z",
                          "2026-12-12T12:00:21.591", "2026-12-12T12:00:21.591Z ",
                          "2026-02-29T12:00:00.000Z", "2026-04-31T12:00:00.000Z", "2026-12-12T12:00:60.000Z",
                          "0000-01-01T00:00:00.000Z"})  // no year a database has
    EXPECT_FALSE(ParseUtcMillis(bad, &millis)) << bad;
}

}  // namespace
