// What a worker reports and how the supervisor reads it: a worker's log
// changes survive the pipe line by line, and a cycle's report lines move one
// adapter's display through its states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/multi_display.h"

namespace {

TEST(WorkerLine, EachChangeIsOneTaggedLine) {
  EXPECT_EQ(WorkerLine({LogChange::kAppend, "Device detected."}), "L Device detected.\n");
  EXPECT_EQ(WorkerLine({LogChange::kAppend, ""}), "L \n");
  EXPECT_EQ(WorkerLine({LogChange::kReplace, "Programming, please wait ( 42%)"}),
            "P Programming, please wait ( 42%)\n");
  EXPECT_EQ(WorkerLine({LogChange::kClear, ""}), "C\n");
  EXPECT_EQ(WorkerLine({LogChange::kNone, "x"}), "");
}

struct Step {
  std::string line;  // as read from the pipe, without its newline
  bool changed;
  std::string state, identity, lastResult;
  int percent, updated;
  int failed = 0;
};

// One direct update and the next cycle, as a worker on a real run reports it
// (its stderr lines among them), then a failed device.
TEST(AdapterView, FollowsTheCycles) {
  const std::string id = "ID (00012:00345) H:0A21 B:0235 S:0100";
  const std::string device = id + " TQ410_EN ver. 01.20";
  const std::string committed = "committed (00012:00345) TQ410_EN ver. 01.20";
  const std::vector<Step> steps = {
      {"L USB adapter o.k.", true, "adapter open", "", "-", -1, 0},
      {"L Device searching...", true, "searching", "", "-", -1, 0},
      {"L Device detected.", true, "device", "", "-", -1, 0},
      {"L " + id, true, "device", id, "-", -1, 0},
      {"L TQ410_EN ver. 01.20", true, "device", device, "-", -1, 0},
      {"L ", false, "device", device, "-", -1, 0},
      {"P Programming, please wait (  0%)", true, "programming", device, "-", 0, 0},
      {"P Programming, please wait ( 37%)", true, "programming", device, "-", 37, 0},
      {"P Programming, please wait ( 37%)", false, "programming", device, "-", 37, 0},
      {"P Programming, please wait (100%)", true, "programming", device, "-", 100, 0},
      {"L " + id, false, "programming", device, "-", 100, 0},  // read again after the image
      {"L ID (00012:00345) H:0A21 B:0235 S:013F", false, "programming", device, "-", 100, 0},  // after the commit
      {"L Verified o.k.", true, "verified", device, "-", 100, 0},
      {"L Update done o.k.", true, "remove device", device, committed, 100, 1},
      {"Update another device? [y/N] y (--yes)", false, "remove device", device, committed, 100, 1},
      {"C", true, "remove device", "", committed, -1, 1},
      {"L Device searching...", true, "searching", "", committed, -1, 1},
      {"L Device detected.", true, "device", "", committed, -1, 1},
      {"L " + id, true, "device", id, committed, -1, 1},
      {"L Update error. Try again please.", true, "remove device", id,
       "failed: Update error. Try again please. (00012:00345)", -1, 1, 1},
      // A device with no image: its error, then the cycle's end (one failure).
      {"C", true, "remove device", "", "failed: Update error. Try again please. (00012:00345)", -1, 1, 1},
      {"L Device detected.", true, "device", "", "failed: Update error. Try again please. (00012:00345)", -1, 1, 1},
      {"L " + id, true, "device", id, "failed: Update error. Try again please. (00012:00345)", -1, 1, 1},
      {"L Error: No update data found", true, "remove device", id,
       "failed: Error: No update data found (00012:00345)", -1, 1, 1},
      {"L Update error. Try again please.", true, "remove device", id,
       "failed: Update error. Try again please. (00012:00345)", -1, 1, 2},
      // A device already up to date: no failure.
      {"C", true, "remove device", "", "failed: Update error. Try again please. (00012:00345)", -1, 1, 2},
      {"L Device detected.", true, "device", "", "failed: Update error. Try again please. (00012:00345)", -1, 1, 2},
      {"L " + id, true, "device", id, "failed: Update error. Try again please. (00012:00345)", -1, 1, 2},
      {"L Device is up to date", true, "up to date", id, "failed: Update error. Try again please. (00012:00345)", -1, 1, 2},
      {"L Update error. Try again please.", true, "remove device", id, "up to date (00012:00345)", -1, 1, 2},
      // Committed on its R6, gone before the verify step could ask it.
      {"C", true, "remove device", "", "up to date (00012:00345)", -1, 1, 2},
      {"L Device detected.", true, "device", "", "up to date (00012:00345)", -1, 1, 2},
      {"L " + id, true, "device", id, "up to date (00012:00345)", -1, 1, 2},
      {"L TQ410_EN ver. 01.20", true, "device", device, "up to date (00012:00345)", -1, 1, 2},
      {"L Error_GetDeviceInfo !!!", true, "remove device", device,
       "failed: Error_GetDeviceInfo !!! (00012:00345) TQ410_EN ver. 01.20", -1, 1, 2},
      {"L Not verified: no answer after the final frame", true, "not verified", device,
       "failed: Error_GetDeviceInfo !!! (00012:00345) TQ410_EN ver. 01.20", -1, 1, 2},
      {"L Update done o.k.", true, "remove device", device, "committed, NOT verified (00012:00345) TQ410_EN ver. 01.20",
       -1, 2, 2},
  };
  AdapterView view;
  view.serial = "LMXU0001";
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(ApplyWorkerLine(view, s.line), s.changed) << "step " << i << ": " << s.line;
    EXPECT_EQ(view.state, s.state) << "step " << i;
    EXPECT_EQ(view.identity, s.identity) << "step " << i;
    EXPECT_EQ(view.lastResult, s.lastResult) << "step " << i;
    EXPECT_EQ(view.percent, s.percent) << "step " << i;
    EXPECT_EQ(view.updated, s.updated) << "step " << i;
    EXPECT_EQ(view.failed, s.failed) << "step " << i;
  }
}

TEST(AdapterView, KeepsTheWorkersLastMessage) {
  AdapterView view;
  EXPECT_TRUE(ApplyWorkerLine(view, "lormix: interrupted: the device was NOT committed"));
  EXPECT_EQ(view.message, "interrupted: the device was NOT committed");
  EXPECT_FALSE(ApplyWorkerLine(view, "lormix: interrupted: the device was NOT committed"));
  EXPECT_FALSE(ApplyWorkerLine(view, "some other output"));
}

// The exit code a worker says last, so that the supervisor can tell a
// worker's own 0 from one its killer gave; the display does not change.
TEST(AdapterView, KeepsTheExitCodeTheWorkerSaid) {
  AdapterView view;
  EXPECT_EQ(ExitLine(0), "X 0\n");
  EXPECT_EQ(view.exitSaid, -1);
  EXPECT_FALSE(ApplyWorkerLine(view, "X 7"));
  EXPECT_EQ(view.exitSaid, 7);
  const std::string line = ExitLine(0);
  EXPECT_FALSE(ApplyWorkerLine(view, line.substr(0, line.size() - 1)));
  EXPECT_EQ(view.exitSaid, 0);
}

TEST(ShortIdentity, IdNumbersAndImage) {
  EXPECT_EQ(ShortIdentity("ID (00012:00345) H:0A21 B:0235 S:0100 TQ410_EN ver. 01.20"),
            "(00012:00345) TQ410_EN ver. 01.20");
  EXPECT_EQ(ShortIdentity("ID (00012:00345) H:0A2F B:0235 S:0100"), "(00012:00345)");
  EXPECT_EQ(ShortIdentity(""), "");
  EXPECT_EQ(ShortIdentity("ID (broken"), "ID (broken");
}

// Serial, state, progress, counts and last result, the identity last; on an
// 80-column terminal (a line cut at 79) the counts and the outcome of the
// last device are always on screen.
TEST(DisplayLine, WhatMattersComesFirst) {
  const std::string device = "ID (00012:00345) H:0A21 B:0235 S:0100 TQ410_EN ver. 01.20";
  struct Case {
    int percent, updated, failed, restarts;
    std::string state, lastResult, identity, line;
  } const cases[] = {
      {50, 3, 0, 0, "programming", "committed (00012:00344) TQ410_EN ver. 01.20", device,
       "LMXU0001  programming   [#####.....]  50%  3 updated, last: committed (00012:00344) "
       "TQ410_EN ver. 01.20  | " + device},
      {-1, 0, 0, 0, "starting", "-", "", "LMXU0001  starting      [..........]    -  0 updated, last: -  | -"},
      {100, 12, 3, 1, "remove device", "failed: Update error. Try again please. (00012:00345)", device,
       "LMXU0001  remove device [##########] 100%  12 updated, 3 failed, last: failed: Update error. "
       "Try again please. (00012:00345) (restarted 1x)  | " + device},
  };
  for (const Case& c : cases) {
    AdapterView view;
    view.serial = "LMXU0001";
    view.state = c.state;
    view.percent = c.percent;
    view.updated = c.updated;
    view.failed = c.failed;
    view.restarts = c.restarts;
    view.lastResult = c.lastResult;
    view.identity = c.identity;
    const std::string line = DisplayLine(view, 8);
    EXPECT_EQ(line, c.line);
    const std::string seen = line.substr(0, 79);
    EXPECT_NE(seen.find(std::to_string(c.updated) + " updated"), std::string::npos) << seen;
    EXPECT_NE(seen.find("last: " + c.lastResult.substr(0, c.lastResult.find(' '))), std::string::npos) << seen;
  }
}

TEST(TotalsLine, CountsAdaptersAndElapsedTime) {
  EXPECT_EQ(TotalsLine(0, 0, 0, 0), "total: 0 updated, 0 failed on 0 adapter(s), 0:00:00 elapsed");
  EXPECT_EQ(TotalsLine(17, 2, 4, 3723999), "total: 17 updated, 2 failed on 4 adapter(s), 1:02:03 elapsed");
}

}  // namespace
