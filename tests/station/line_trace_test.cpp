// The line trace the simulator's binding writes: its lines in their order and
// format, every byte the host wrote and read, the reset pulse with its time,
// and nothing at all while no trace is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/update_cycle.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "sim/sim_host.h"
#include "tests/station/station_cases.h"
#include "tests/station/temp_folder.h"
#include "control/logic_reset.h"

namespace {

class LineTraceTest : public TempFolderTest {
 protected:
  LineTraceTest() : TempFolderTest("lormix-trace", "line.trace") {}
  void SetUp() override {
    TempFolderTest::SetUp();
    world = &sim::ResetSimulation();
    ResetLogicState();
    sim::TheHost().deadline = 120000 * sim::kMs;
  }
  void Close() override {
    TraceSetListener(nullptr);
    TraceCloseFile();
  }
  sim::World* world = nullptr;
};

TEST_F(LineTraceTest, EveryCallAndByteOfACycleWithItsTime) {
  ASSERT_TRUE(SetUpStationCase("up-to-date", *world));
  ASSERT_EQ(TraceOpenFile(path.c_str()), "");
  TraceCycleStart(false);
  const int result = RunUpdateCycle();
  TraceCycleEnd(result);
  TraceCloseFile();
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_GT(lines.size(), 20u);

  EXPECT_EQ(lines[0], "# lormix line trace 1");
  EXPECT_EQ(lines[1].rfind("# opened ", 0), 0u);
  // The adapter phase, in the order the logic makes it, at virtual time 0.
  const std::vector<std::string> opening = {
      "0.000 M cycle-start adapter=closed",
      "0.000 C AdapterListDevices -> 0 count=1",
      "0.000 C AdapterOpenByDescription description=\"FT232R USB UART\" selector=2 -> 0",
      "0.000 C FT_SetFlowControl flow=0 xon=0 xoff=0 -> 0",
      "0.000 C FT_SetDataCharacteristics word=8 stop=0 parity=0 -> 0",
      "0.000 C FT_SetBaudRate baud=38400 -> 0",
      "0.000 C FT_SetLatencyTimer ms=4 -> 0",
      "0.000 C FT_SetChars event=13 event_on=1 error=0 error_on=0 -> 0",
      "0.000 C AdapterSetResetLine -> 0",
      "20.000 C AdapterClearResetLine -> 0",
  };
  for (size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(lines[2 + i], opening[i]);
  EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " M cycle-end result=122");

  // Times never go back; bytes follow their call and are as many as it says.
  double lastTime = 0;
  uint64_t written = 0, read = 0;
  long expectBytes = 0;
  char expectKind = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    double t = 0;
    char kind = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %c", &t, &kind), 2);
    EXPECT_GE(t, lastTime);
    lastTime = t;
    if (kind == '>' || kind == '<') {
      EXPECT_EQ(kind, expectKind);
      const long n = static_cast<long>((lines[i].size() - lines[i].find(kind) - 1) / 3);
      EXPECT_LE(n, 32) << "32 bytes a line at most";
      expectBytes -= n;
      (kind == '>' ? written : read) += static_cast<uint64_t>(n);
      continue;
    }
    EXPECT_EQ(expectBytes, 0) << "the bytes of the call before are all there";
    unsigned count = 0, got = 0;
    if (std::sscanf(lines[i].c_str(), "%*s C AdapterWrite count=%u", &count) == 1) {
      expectBytes = count, expectKind = '>';
    } else if (std::sscanf(lines[i].c_str(), "%*s C AdapterRead count=%*u -> %*u got=%u", &got) == 1) {
      expectBytes = got, expectKind = '<';
    } else {
      expectBytes = 0;
    }
  }
  // What the chip put on the line and what the host took from it.
  EXPECT_EQ(written, world->stats.bytesToDevice);
  EXPECT_EQ(read, world->stats.bytesToHost + world->stats.bytesEchoed - world->hostQueue.size());
}

TEST_F(LineTraceTest, NothingIsWrittenOrHeardWithoutATrace) {
  ASSERT_TRUE(SetUpStationCase("up-to-date", *world));
  EXPECT_FALSE(TraceActive());
  static int heard = 0;
  heard = 0;
  const TraceListener listener = {[](bool, AdapterStatus) { ++heard; },
                                  [](const char*, const char*) { ++heard; },
                                  [](const uint8_t*, uint32_t, AdapterStatus) { ++heard; }};
  EXPECT_EQ(RunUpdateCycle(), 122);
  EXPECT_EQ(heard, 0);
  TraceSetListener(&listener);
  EXPECT_TRUE(TraceActive());
  world = &sim::ResetSimulation();
  sim::TheHost().deadline = 120000 * sim::kMs;
  ResetLogicState();
  ASSERT_TRUE(SetUpStationCase("up-to-date", *world));
  EXPECT_EQ(RunUpdateCycle(), 122);
  TraceSetListener(nullptr);
  // The reset pulse, the identity query, the probes and the get-info frame.
  EXPECT_GT(heard, 4) << "the listener hears the calls without a file";
  EXPECT_FALSE(TraceActive());
}

// A call's line carries the moment the logic read its clock before it, not
// the moment the call began: a millisecond boundary between the two made a
// replay close a reply window one poll early ("the run called
// AdapterSetResetLine" where the recorded run polled once more). A sleep
// after the read, or a read on another thread, leaves the call its own time.
TEST_F(LineTraceTest, ACallCarriesTheTimeTheLogicLastReadItsClock) {
  ASSERT_EQ(TraceOpenFile(path.c_str()), "");
  const uint64_t origin = world->Now() / 1000;  // the trace's origin, a whole millisecond here
  auto at = [&](uint64_t micros) { world->clock->WaitUntil(static_cast<sim::Nanos>((origin + micros) * 1000)); };
  struct Case {
    const char* name;
    void (*between)(uint64_t readMicros);  // what happens between the read and the call
    const char* want;
  };
  const std::vector<Case> cases = {
      {"read at 780.999, call at 781.001", [](uint64_t read) { TraceClockRead(read); }, "780.999"},
      {"read, then a sleep", [](uint64_t read) { TraceClockRead(read); TraceClockForget(); }, "1781.001"},
      {"read on another thread", [](uint64_t read) { std::thread([read] { TraceClockRead(read); }).join(); },
       "2781.001"},
      {"no read", [](uint64_t) {}, "3781.001"},
      // The simulator's host binding, on whichever clock its world runs.
      {"the simulator's host reads its counter", [](uint64_t) { HostTickCount(); }, "4780.999"},
      {"the simulator's host reads, then sleeps", [](uint64_t) { HostTickCount(); HostSleep(0); }, "5781.001"},
  };
  uint64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(base + 780999);
    c.between(origin + base + 780999);
    at(base + 781001);
    TraceBegin();
    TraceGetStatus(0, 0, 0, 0);
    base += 1000000;
  }
  TraceCloseFile();
  std::vector<std::string> stamps;
  for (const std::string& line : FileLines(path))
    if (line.find(" C AdapterGetStatus") != std::string::npos) stamps.push_back(line.substr(0, line.find(' ')));
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.want);
  EXPECT_EQ(stamps, want);
}

TEST(LineTraceFile, AFileThatCannotBeOpenedSaysWhy) {
  const std::string error = TraceOpenFile("/nonexistent-folder/line.trace");
  EXPECT_EQ(error, "cannot open the trace file /nonexistent-folder/line.trace: No such file or directory");
  EXPECT_FALSE(TraceActive());
}

// One trace file a day, reopened by every run: what earlier runs wrote
// stays, each run's part starts with its header, and a line a killed run
// left cut is marked so the reader leaves it out.
TEST_F(LineTraceTest, EachRunAppendsItsPartWithAHeader) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> kept;  // the lines before the new header
  };
  const std::vector<Case> cases = {
      {"a new file", "", {}},
      {"an earlier run's whole part", "# lormix line trace 1\n0.000 M cycle-end result=0\n",
       {"# lormix line trace 1", "0.000 M cycle-end result=0"}},
      {"a killed run's cut line", "# lormix line trace 1\n0.000 C AdapterWrite count=5 -> 0 wr",
       {"# lormix line trace 1", "0.000 C AdapterWrite count=5 -> 0 wr", kTraceCutMark}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.before;
    }
    ASSERT_EQ(TraceOpenFile(path.c_str()), "");
    TraceMark("cycle-start adapter=closed");
    TraceCloseFile();
    EXPECT_EQ(TraceFileError(), "");
    const std::vector<std::string> lines = FileLines(path);
    ASSERT_EQ(lines.size(), c.kept.size() + 3);
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(lines[i], c.kept[i]);
    EXPECT_EQ(lines[c.kept.size()], "# lormix line trace 1");
    EXPECT_EQ(lines[c.kept.size() + 1].rfind("# opened ", 0), 0u);
    EXPECT_EQ(lines.back(), "0.000 M cycle-start adapter=closed");
  }
}

// A trace that cannot be written is reported, not ignored: at the open when
// its header does not go in, and from the first failed write on (the file
// then ends there) while the run goes on.
TEST_F(LineTraceTest, ATraceThatCannotBeWrittenIsReported) {
  EXPECT_EQ(TraceOpenFile("/dev/full"), "cannot write the trace file /dev/full: No space left on device");
  EXPECT_FALSE(TraceActive());

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {20000, 20000};  // the header and a few hundred lines
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    if (!SetUpStationCase("up-to-date", *world)) _exit(11);
    if (!TraceOpenFile(path.c_str()).empty()) _exit(12);
    if (RunUpdateCycle() != 122) _exit(13);  // the run goes on without its trace
    TraceCloseFile();
    const std::string error = TraceFileError();
    if (error.find("the line trace " + path + " could not be written: File too large; it ends there") ==
        std::string::npos)
      _exit(14);
    if (TraceActive()) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
  EXPECT_LE(FileLines(path).size(), 1000u);
}

TEST(LineTraceFile, TextsAreQuotedSoTheyReadBack) {
  EXPECT_EQ(TraceQuote("FT232R USB UART"), "\"FT232R USB UART\"");
  EXPECT_EQ(TraceQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(TraceQuote("\x01\xFF"), "\"\\x01\\xFF\"");
}

}  // namespace
