// The recording worker loop against the window program's own: on the same
// scenarios they must put the same bytes on the line at the same times and
// show the same status lines; the recording one also leaves one record per
// cycle that found a device, and stops at once when a record cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "status/status_log.h"
#include "control/update_cycle.h"
#include "link/adapter_connection.h"
#include "host/host_services.h"
#include "link/line_trace.h"
#include "sim/scenarios.h"
#include "sim/sim_host.h"
#include "records/record_file.h"
#include "station/recorded_cycle.h"
#include "station/recorded_worker.h"
#include "station/verify_commit.h"
#include "station/status_follow.h"
#include "station/update_record.h"
#include "tests/station/json_value.h"
#include "tests/station/station_cases.h"
#include "tests/station/temp_folder.h"
#include "control/logic_reset.h"

namespace {

using sim::kMs;

// A trace's lines without its marks and comments: the calls and bytes alone.
std::vector<std::string> WithoutMarks(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.find(" M ") == std::string::npos && line.rfind("#", 0) != 0) out.push_back(line);
  return out;
}

// The ten status lines and the append slot, as one text.
std::string LogText() {
  char lines[kStatusLines][kStatusSlotSize];
  CopyStatusLines(lines);
  std::string out = std::to_string(statusLog.lineIndex) + (statusLog.full ? "F" : "");
  for (auto& line : lines) out += std::string("|") + line;
  return out;
}

class RecordedWorkerTest : public TempFolderTest {
 protected:
  RecordedWorkerTest() : TempFolderTest("lormix-worker", "records.jsonl") {}
  void Close() override {
    TraceCloseFile();
    RecordFileClose();
    if (scenario != nullptr) sim::EndScenario(scenario, *world);
  }
  void Start(const char* name, const std::vector<int>& answers, double limitMs) {
    if (scenario != nullptr) sim::EndScenario(scenario, *world);
    world = &sim::ResetSimulation();
    ResetLogicState();
    mainWindow = reinterpret_cast<void*>(1);
    StatusFollowReset();
    scenario = sim::StartScenario(name, *world);
    ASSERT_NE(scenario, nullptr);
    Tick();
    for (int a : answers) sim::TheHost().answers.push_back(a);
    sim::TheHost().deadline = static_cast<sim::Nanos>(limitMs * kMs);
  }
  // The scenario reacts every 5 virtual milliseconds, as in the scenario tests.
  void Tick() {
    world->At(world->Now() + 5 * kMs, [this] {
      sim::TickScenario(*scenario, *world);
      Tick();
    });
  }
  sim::World* world = nullptr;
  sim::Scenario* scenario = nullptr;
};

struct WorkerCase {
  const char* scenario;
  std::vector<int> answers;
  double limitMs;
  size_t records;  // cycles that found a device
};

// With the verify step off, the record watches the window worker's own loop
// and changes nothing in it (the step is the command line's addition, tested
// on its own).
TEST_F(RecordedWorkerTest, RunsTheWindowWorkersLoopAndRecordsEachCycle) {
  struct NoVerify {
    NoVerify() { SetCommitVerification(false); }
    ~NoVerify() { SetCommitVerification(true); }
  } noVerify;
  const std::vector<WorkerCase> cases = {
      {"replace", {6, 7}, 200000, 2},  // two devices one after the other
      {"pulled-out", {7}, 150000, 2},  // an error, the disconnect wait, the update
      {"up-to-date", {}, 30000, 1},    // a record, then the disconnect wait until the deadline
  };
  for (const WorkerCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string windowTrace = In("window.trace"), stationTrace = In("station.trace");
    const std::string& records = path;
    for (const std::string& f : {records, windowTrace, stationTrace}) std::remove(f.c_str());

    Start(c.scenario, c.answers, c.limitMs);
    std::vector<std::string> windowLines, stationLines;
    sim::TheHost().onRepaint = [&windowLines] {
      windowLines.push_back(LogText());
    };
    ASSERT_EQ(TraceOpenFile(windowTrace.c_str()), "");
    bool windowEnded = false;
    try {
      UpdateWorker(nullptr);
      windowEnded = true;
    } catch (const sim::DeadlineReached&) {
    }
    TraceCloseFile();
    const std::vector<std::string> windowPosted = {std::to_string(sim::TheHost().posted.size())};

    Start(c.scenario, c.answers, c.limitMs);
    sim::TheHost().onRepaint = [&stationLines] { stationLines.push_back(LogText()); };
    RecordSetClocks(StationUtcMillis, StationMonotonicMillis);
    ASSERT_EQ(RecordFileOpen(records.c_str()), "");
    ASSERT_EQ(TraceOpenFile(stationTrace.c_str()), "");
    bool stationEnded = false;
    std::string error = "unset";
    try {
      EXPECT_EQ(RecordedUpdateWorker(&error), 0);
      EXPECT_EQ(error, "");
      stationEnded = true;
    } catch (const sim::DeadlineReached&) {
    }
    TraceCloseFile();
    RecordFileClose();

    EXPECT_EQ(stationEnded, windowEnded);
    EXPECT_EQ(std::vector<std::string>{std::to_string(sim::TheHost().posted.size())}, windowPosted);
    const std::vector<std::string> a = WithoutMarks(FileLines(windowTrace)), b = WithoutMarks(FileLines(stationTrace));
    ASSERT_GT(a.size(), 1000u);
    EXPECT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] != b[i]) {
        ADD_FAILURE() << "the line traffic parts at call " << i << ":\n  window:  " << a[i] << "\n  station: " << b[i];
        break;
      }
    EXPECT_TRUE(stationLines == windowLines) << "the same status log, change for change";

    const std::vector<std::string> lines = FileLines(records);
    EXPECT_EQ(lines.size(), c.records);
    for (const std::string& line : lines) {
      JsonValue v;
      std::string why;
      EXPECT_TRUE(ParseJson(line, &v, &why)) << why;
    }
  }
}

TEST_F(RecordedWorkerTest, StopsRightAfterTheCycleWhoseRecordFails) {
  Start("replace", {6, 7}, 200000);
  ASSERT_EQ(RecordFileOpen("/dev/full"), "");
  std::string error;
  EXPECT_EQ(RecordedUpdateWorker(&error), -1);
  EXPECT_NE(error.find("cannot write the update record to /dev/full: No space left on device"), std::string::npos)
      << error;
  const std::vector<std::string> report = sim::DescribeDevices(*scenario);
  ASSERT_GE(report.size(), 2u);
  EXPECT_NE(report[0].find("commits=1"), std::string::npos) << report[0];
  EXPECT_NE(report[1].find("commits=0"), std::string::npos) << "the next device was not touched: " << report[1];
  EXPECT_TRUE(sim::TheHost().questions.empty()) << "no question after a failed record";
  EXPECT_NE(AdapterHandle, nullptr) << "left open for the front end to release";
}

}  // namespace
