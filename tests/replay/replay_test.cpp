// The trace replay: traces recorded from simulated runs (lormix_sim_cycle)
// replay to the same outcome, and a trace edited in one byte, cut short or
// garbled is reported where it parts from the run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "replay/replay_run.h"
#include "replay/trace_reader.h"

namespace {

// Traces of one run of the tests; removed at the end.
std::string TempDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/lormix-replay-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

struct RemoveTempDir : ::testing::Environment {
  void TearDown() override { std::filesystem::remove_all(TempDir()); }
};
const auto* const removeTempDir = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

// Records `cycles` cycles of a station case; returns the trace's path.
std::string Record(const std::string& caseName, int cycles = 1, bool realClock = false) {
  const std::string path = TempDir() + "/" + caseName + "-" + std::to_string(cycles) + (realClock ? "-real" : "") + ".trace";
  const std::string command = std::string(LORMIX_SIM_CYCLE) + " --case " + caseName +
                              " --cycles " + std::to_string(cycles) + " --trace " + path +
                              (realClock ? " --real-clock" : "") + " >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return path;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Write(const std::string& name, const std::vector<std::string>& lines) {
  const std::string path = TempDir() + "/" + name;
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << '\n';
  return path;
}

ReplayOutcome Replay(const std::string& path) {
  std::vector<TraceEvent> events;
  const std::string error = ReadTrace(path, &events);
  EXPECT_EQ(error, "");
  return ReplayTrace(events);
}

// 0-based index of the first line at or after `from` that contains `text`.
size_t Find(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  ADD_FAILURE() << "no line with " << text;
  return lines.size();
}

struct RecordedCase {
  const char* name;
  int cycles;
  std::vector<int> results;
  bool realClock = false;  // recorded with a real run's timing, as on hardware
};

TEST(TraceReplay, ARecordedRunReplaysToTheSameOutcome) {
  const std::vector<RecordedCase> cases = {
      {"bridge", 1, {0}}, {"up-to-date", 1, {122}}, {"no-image", 1, {121}}, {"error", 1, {201}},
      // The second cycle starts with the adapter still open and finds the
      // device at its new level.
      {"direct", 2, {0, 122}},
      // Polls that drift and stall: the replay's clock follows the trace's times.
      {"up-to-date", 1, {122}, true}, {"error", 1, {201}, true},
  };
  for (const RecordedCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.cycles) + (c.realClock ? " real clock" : ""));
    const std::string path = Record(c.name, c.cycles, c.realClock);
    const ReplayOutcome outcome = Replay(path);
    EXPECT_TRUE(outcome.matches) << outcome.message;
    EXPECT_EQ(outcome.line, 0);
    // Every call of every cycle was replayed (the calls between the marks),
    // and each cycle ended as its mark says.
    const std::vector<std::string> lines = Lines(path);
    size_t callsInCycles = 0;
    bool inCycle = false;
    std::vector<int> marked;
    for (const std::string& line : lines) {
      if (line.find(" M cycle-start") != std::string::npos) inCycle = true;
      const size_t end = line.find(" M cycle-end result=");
      if (end != std::string::npos) {
        inCycle = false;
        marked.push_back(std::atoi(line.c_str() + end + 20));
      }
      if (inCycle && line.find(" C ") != std::string::npos) ++callsInCycles;
    }
    EXPECT_EQ(outcome.calls, callsInCycles);
    EXPECT_EQ(outcome.results, marked);
    // On the virtual clock the outcome is known beforehand; a real-clock run
    // on a loaded machine may end otherwise, and must still replay as it went.
    if (!c.realClock) {
      EXPECT_EQ(outcome.results, c.results);
    }
    std::string results;
    for (int r : outcome.results) results += (results.empty() ? "" : " ") + std::to_string(r);
    EXPECT_EQ(outcome.message, "replay matches: " + std::to_string(callsInCycles) + " calls, " +
                                   (c.cycles == 1 ? "result " : "2 cycles, results ") + results);
  }
}

// Edits of one trace, each with the line the replay must name.
TEST(TraceReplay, AnEditedTraceIsReportedWhereItPartsFromTheRun) {
  const std::vector<std::string> original = Lines(Record("up-to-date"));
  ASSERT_GT(original.size(), 100u);

  // The first get-info frame the host writes, and the reply that follows it.
  const size_t write = Find(original, " C AdapterWrite count=40 ");
  const size_t firstBytes = write + 1;
  const size_t nextWrite = Find(original, " C AdapterWrite ", write + 1);
  size_t lastReplyByte = nextWrite;
  while (lastReplyByte > write && original[lastReplyByte].find(" < ") == std::string::npos) --lastReplyByte;
  ASSERT_GT(lastReplyByte, write);

  struct Edit {
    const char* what;
    size_t line;           // 0-based line edited
    std::string replaced;  // its new text ("" : the line is taken out)
    int expectedLine;      // 1-based line the replay must name
    std::string expectedText;
  };
  std::string hostByte = original[firstBytes];
  const size_t byte3 = hostByte.find(" > ") + 3 + 2 * 3;  // third byte's hex digits
  hostByte.replace(byte3, 2, hostByte.substr(byte3, 2) == "5A" ? "A5" : "5A");
  std::string replyByte = original[lastReplyByte];
  replyByte.replace(replyByte.size() - 2, 2, replyByte.substr(replyByte.size() - 2) == "00" ? "FF" : "00");
  const size_t end = Find(original, " M cycle-end");
  const std::vector<Edit> edits = {
      {"a byte the host writes", firstBytes, hostByte, static_cast<int>(firstBytes) + 1,
       "written byte 3 of 40 differs"},
      // The run reads the changed byte like any other; it leaves the trace
      // where, with the reply refused, it keeps listening instead of writing on.
      {"the last byte of a reply", lastReplyByte, replyByte, static_cast<int>(nextWrite) + 1,
       "the last bytes it read came from line " + std::to_string(lastReplyByte + 1)},
      // The last call of the cycle taken out: the run wants it where the
      // trace's cycle has ended (its mark moved up one line).
      {"a call missing", end - 1, "", static_cast<int>(end), "the trace's cycle ends here; the run went on to call"},
      {"a call's argument", write, original[write].substr(0, original[write].find("count=40")) + "count=41 -> 0 wrote=41",
       static_cast<int>(write) + 1, "AdapterWrite: the trace has count=41, the run count=40"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<std::string> lines = original;
    if (e.replaced.empty())
      lines.erase(lines.begin() + static_cast<long>(e.line));
    else
      lines[e.line] = e.replaced;
    const ReplayOutcome outcome = Replay(Write("edited.trace", lines));
    EXPECT_FALSE(outcome.matches);
    EXPECT_EQ(outcome.line, e.expectedLine) << outcome.message;
    EXPECT_EQ(outcome.message.rfind("replay diverges at line " + std::to_string(e.expectedLine) + ": ", 0), 0u)
        << outcome.message;
    EXPECT_NE(outcome.message.find(e.expectedText), std::string::npos) << outcome.message;
  }
}

// A trace that stops inside its cycle (Ctrl+C, a killed run, a cut file) is
// followed as far as it goes.
TEST(TraceReplay, ATraceEndingInsideItsCycleMatchesAsFarAsItGoes) {
  std::vector<std::string> lines = Lines(Record("up-to-date"));
  const size_t cut = Find(lines, " C AdapterWrite count=40 ");
  lines.resize(cut + 2);
  size_t calls = 0;
  for (const std::string& line : lines) calls += line.find(" C ") != std::string::npos;
  const ReplayOutcome outcome = Replay(Write("cut.trace", lines));
  EXPECT_TRUE(outcome.matches) << outcome.message;
  EXPECT_EQ(outcome.calls, calls);
  EXPECT_EQ(outcome.message, "replay matches: " + std::to_string(calls) +
                                 " calls; the trace ends inside its cycle (stopped, or cut short)");
  EXPECT_TRUE(outcome.results.empty());
}

// The trace of a run killed in mid-image ends where the kill cut it, most
// likely inside a line; all of it before replays.
TEST(TraceReplay, TheTraceOfAKilledRunReplaysUpToTheKill) {
  const std::string path = TempDir() + "/killed.trace";
  const std::string command = std::string(LORMIX_SIM_CYCLE) + " --case direct --kill-at 30 --trace " + path + " >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "killed";
  const std::vector<std::string> lines = Lines(path);
  ASSERT_GT(lines.size(), 1000u);
  const ReplayOutcome outcome = Replay(path);
  EXPECT_TRUE(outcome.matches) << outcome.message;
  EXPECT_NE(outcome.message.find("the trace ends inside its cycle"), std::string::npos) << outcome.message;
  // Well into the image: a long image frame is written (each takes a few calls
  // now that the exchange reads every waiting byte at once).
  size_t longWrites = 0;
  for (const std::string& line : lines) longWrites += line.find(" C AdapterWrite count=2") != std::string::npos;
  EXPECT_GT(longWrites, 3u) << "well into the image";
  EXPECT_GT(outcome.calls, 1000u);
}

// One trace file a day: each run appends its part, its own header first.
// A run killed or stopped in mid-cycle leaves that cycle without its end (and
// its last line possibly cut); the runs after it still replay.
TEST(TraceReplay, RunsAppendedToOneFileReplayInTurn) {
  const std::string path = TempDir() + "/day.trace";
  const std::string tool = std::string(LORMIX_SIM_CYCLE) + " --trace " + path;
  EXPECT_EQ(std::system((tool + " --case up-to-date >/dev/null").c_str()), 0);
  const int killed = std::system((tool + " --case bridge --kill-at 40 >/dev/null").c_str());
  EXPECT_FALSE(WIFEXITED(killed) && WEXITSTATUS(killed) == 0) << "killed";
  EXPECT_EQ(std::system((tool + " --case no-image --cycles 2 >/dev/null").c_str()), 0);

  const std::vector<std::string> lines = Lines(path);
  size_t headers = 0;
  for (const std::string& line : lines) headers += line == "# lormix line trace 1";
  EXPECT_EQ(headers, 3u) << "nothing earlier was wiped";
  const ReplayOutcome outcome = Replay(path);
  EXPECT_TRUE(outcome.matches) << outcome.message;
  EXPECT_EQ(outcome.results, (std::vector<int>{122, 121, 121}));
  EXPECT_NE(outcome.message.find("3 cycles, results 122 121 121; 1 cycle(s) cut short (stopped or killed)"),
            std::string::npos)
      << outcome.message;
}

// The reader leaves out a line the next run marked as cut, and only that one.
TEST(TraceReplay, ALineMarkedAsCutIsLeftOut) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    size_t events;
    std::string error;
  } cases[] = {
      {"cut inside a call", {"0.000 M cycle-start adapter=closed", "1.000 C AdapterWr", "# the line above was cut short",
                             "# lormix line trace 1", "0.000 M cycle-start adapter=closed"}, 3, ""},
      {"cut inside bytes", {"0.000 C AdapterWrite count=3 -> 0 wrote=3", "0.000 > 35 3", "# the line above was cut short",
                            "# lormix line trace 1"}, 2, ""},
      {"not marked", {"0.000 M cycle-start adapter=closed", "1.000 C AdapterWr", "# lormix line trace 1"}, 0,
       "cut.trace:2: a call without"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TraceEvent> events;
    const std::string error = ReadTrace(Write("cut.trace", c.lines), &events);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(events.size(), c.events);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(TraceReplay, AnotherEndOfTheCycleIsReported) {
  const std::vector<std::string> original = Lines(Record("up-to-date"));
  // The trace says the cycle ended otherwise than the logic ends it.
  std::vector<std::string> lines = original;
  const size_t end = Find(lines, " M cycle-end result=122");
  lines[end].replace(lines[end].find("result=122"), 10, "result=0");
  ReplayOutcome outcome = Replay(Write("result.trace", lines));
  EXPECT_FALSE(outcome.matches);
  EXPECT_EQ(outcome.line, static_cast<int>(end) + 1) << outcome.message;
  EXPECT_NE(outcome.message.find("ended with result 0, the run's with 122"), std::string::npos) << outcome.message;

  // A trace that goes on after the run has finished its cycle.
  lines = original;
  lines.insert(lines.begin() + static_cast<long>(end), "99999.000 C AdapterGetStatus -> 0 rx=0 tx=0 events=0");
  outcome = Replay(Write("longer.trace", lines));
  EXPECT_FALSE(outcome.matches);
  EXPECT_EQ(outcome.line, static_cast<int>(end) + 1) << outcome.message;
  EXPECT_NE(outcome.message.find("the run ended its cycle (result 122)"), std::string::npos) << outcome.message;
}

TEST(TraceReplay, AnUnreadableTraceNamesItsLine) {
  struct Bad {
    std::string line;
    std::string why;
  };
  const std::vector<Bad> cases = {
      {"12.5 C AdapterClose -> 0", "bad time"},
      {"12.500 C AdapterClose", "without \" -> status\""},
      {"12.500 > 35 3A", "not after AdapterWrite"},
      {"12.500 Q something", "unknown kind"},
      {"12.500 C AdapterWrite count=2 -> 0 wrote=2", ""},  // fine on its own...
  };
  for (size_t i = 0; i + 1 < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    const std::string path = Write("bad.trace", {"# lormix line trace 1", "0.000 M cycle-start adapter=closed", cases[i].line});
    std::vector<TraceEvent> events;
    const std::string error = ReadTrace(path, &events);
    EXPECT_NE(error.find("bad.trace:3: "), std::string::npos) << error;
    EXPECT_NE(error.find(cases[i].why), std::string::npos) << error;
  }
  // ...but its bytes must be pairs of hex digits.
  const std::string path = Write("bad.trace", {cases.back().line, "12.500 > 35 3G"});
  std::vector<TraceEvent> events;
  EXPECT_NE(ReadTrace(path, &events).find("bad.trace:2: bad byte \"3G\""), std::string::npos);
}

}  // namespace
