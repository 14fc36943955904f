// What a worker reports and how the supervisor reads it: a worker's cycle
// events cross the pipe one line each, and a cycle's event lines move one
// adapter's display through its states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/multi_display.h"

namespace {

CycleEvent Event(CycleEventKind kind, int value = 0, EventDevice device = EventDevice::kAtAdapter) {
  CycleEvent e{kind};
  e.value = value;
  e.device = device;
  return e;
}

CycleEvent Identity(unsigned level, EventDevice device = EventDevice::kAtAdapter) {
  CycleEvent e = Event(CycleEventKind::kIdentityRead, 0, device);
  e.identity = DeviceIdentity{0x0A21, 0x0235, level, 12, 345};
  return e;
}

CycleEvent Image() {
  CycleEvent e = Event(CycleEventKind::kImageChosen);
  e.image = "TQ410_EN";
  e.version = "01.20";
  e.level = 0x013F;
  return e;
}

CycleEvent Answer(FinalAnswer answer) {
  CycleEvent e = Event(CycleEventKind::kFinalAnswered);
  e.answer = answer;
  return e;
}

CycleEvent Judged(Verdict verdict, EventDevice device = EventDevice::kAtAdapter) {
  CycleEvent e = Event(CycleEventKind::kVerdict, 0, device);
  e.verdict = verdict;
  return e;
}

// Each fact is one tagged line of single-space fields; no status text.
TEST(EventLine, EachFactIsOneTaggedLine) {
  EXPECT_EQ(EventLine(Event(CycleEventKind::kAdapterOpened)), "E open\n");
  EXPECT_EQ(EventLine(Identity(0x100)), "E id a 00012:00345 0A21 0235 0100\n");
  EXPECT_EQ(EventLine(Identity(0x13F, EventDevice::kBehindBridge)), "E id b 00012:00345 0A21 0235 013F\n");
  EXPECT_EQ(EventLine(Image()), "E image a 01.20 TQ410_EN\n");
  EXPECT_EQ(EventLine(Event(CycleEventKind::kProgress, 42)), "E progress 42\n");
  EXPECT_EQ(EventLine(Answer(FinalAnswer::kCommitted)), "E answer a r6\n");
  EXPECT_EQ(EventLine(Answer(FinalAnswer::kNoReply)), "E answer a no-reply\n");
  EXPECT_EQ(EventLine(Judged(Verdict::kNotVerified, EventDevice::kBehindBridge)), "E verdict b not-verified\n");
  EXPECT_EQ(EventLine(Event(CycleEventKind::kCycleEnd, 205)), "E end 205\n");
}

struct Step {
  std::string line;  // as read from the pipe, without its newline
  bool changed;
  std::string state, identity, lastResult;
  int percent, updated;
  int failed = 0;
  int verified = 0;
};

std::string Line(const CycleEvent& e) {
  const std::string line = EventLine(e);
  return line.substr(0, line.size() - 1);
}

// Cycles as a worker on a real run reports them (its stderr lines among
// them): a verified update, a failure, a device with no image, one up to
// date, one committed on its R6 alone whose verify read went unanswered.
TEST(AdapterView, FollowsTheCycles) {
  const std::string id = "ID (00012:00345) H:0A21 B:0235 S:0100";
  const std::string device = id + " TQ410_EN ver. 01.20";
  const std::string committed = "committed, verified (00012:00345) TQ410_EN ver. 01.20";
  const std::string failed = "failed: identity not read, or another unit (00012:00345)";
  const std::string noImage = "failed: no image fits (00012:00345)";
  const std::vector<Step> steps = {
      {Line(Event(CycleEventKind::kAdapterOpened)), true, "adapter open", "", "-", -1, 0},
      {Line(Event(CycleEventKind::kSearching)), true, "searching", "", "-", -1, 0},
      {Line(Event(CycleEventKind::kDetected)), true, "device", "", "-", -1, 0},
      {Line(Identity(0x100)), true, "device", id, "-", -1, 0},
      {Line(Image()), true, "device", device, "-", -1, 0},
      {Line(Event(CycleEventKind::kProgress, 0)), true, "programming", device, "-", 0, 0},
      {Line(Event(CycleEventKind::kProgress, 37)), true, "programming", device, "-", 37, 0},
      {Line(Event(CycleEventKind::kProgress, 37)), false, "programming", device, "-", 37, 0},
      {Line(Event(CycleEventKind::kProgress, 100)), true, "programming", device, "-", 100, 0},
      {Line(Identity(0x100)), false, "programming", device, "-", 100, 0},  // read again after the image
      {Line(Event(CycleEventKind::kFinalSent)), false, "programming", device, "-", 100, 0},
      {Line(Answer(FinalAnswer::kCommitted)), false, "programming", device, "-", 100, 0},
      {Line(Event(CycleEventKind::kVerifyStart)), true, "verifying", device, "-", 100, 0},
      {Line(Identity(0x13F)), false, "verifying", device, "-", 100, 0},  // after the commit
      {Line(Judged(Verdict::kVerified)), true, "verified", device, "-", 100, 0},
      {Line(Event(CycleEventKind::kCycleEnd, kResultUpdated)), true, "remove device", device, committed, 100, 1, 0, 1},
      {"Update another device? [y/N] y (--yes)", false, "remove device", device, committed, 100, 1, 0, 1},
      {Line(Event(CycleEventKind::kAdapterOpened)), true, "adapter open", "", committed, -1, 1, 0, 1},
      {Line(Event(CycleEventKind::kDetected)), true, "device", "", committed, -1, 1, 0, 1},
      {Line(Identity(0x100)), true, "device", id, committed, -1, 1, 0, 1},
      {Line(Event(CycleEventKind::kIdentityUnread)), false, "device", id, committed, -1, 1, 0, 1},
      {Line(Event(CycleEventKind::kCycleEnd, kResultIdentity)), true, "remove device", id, failed, -1, 1, 1, 1},
      // A device with no image: one failure.
      {Line(Event(CycleEventKind::kAdapterOpened)), true, "adapter open", "", failed, -1, 1, 1, 1},
      {Line(Event(CycleEventKind::kDetected)), true, "device", "", failed, -1, 1, 1, 1},
      {Line(Identity(0x100)), true, "device", id, failed, -1, 1, 1, 1},
      {Line(Event(CycleEventKind::kNoImage)), true, "no image", id, failed, -1, 1, 1, 1},
      {Line(Event(CycleEventKind::kCycleEnd, kResultNoImage)), true, "remove device", id, noImage, -1, 1, 2, 1},
      // A device already up to date: no failure.
      {Line(Event(CycleEventKind::kAdapterOpened)), true, "adapter open", "", noImage, -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kDetected)), true, "device", "", noImage, -1, 1, 2, 1},
      {Line(Identity(0x13F)), true, "device", "ID (00012:00345) H:0A21 B:0235 S:013F", noImage, -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kUpToDate)), true, "up to date", "ID (00012:00345) H:0A21 B:0235 S:013F", noImage,
       -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kCycleEnd, kResultUpToDate)), true, "remove device",
       "ID (00012:00345) H:0A21 B:0235 S:013F", "up to date (00012:00345)", -1, 1, 2, 1},
      // Committed on its R6, gone before the verify step could ask it: the
      // step's unanswered reads are no failure.
      {Line(Event(CycleEventKind::kAdapterOpened)), true, "adapter open", "", "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kDetected)), true, "device", "", "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Identity(0x100)), true, "device", id, "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Image()), true, "device", device, "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kVerifyStart)), true, "verifying", device, "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kIdentityUnread)), false, "verifying", device, "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Judged(Verdict::kNotVerified)), true, "not verified", device, "up to date (00012:00345)", -1, 1, 2, 1},
      {Line(Event(CycleEventKind::kCycleEnd, kResultUpdated)), true, "remove device", device,
       "committed, NOT verified (00012:00345) TQ410_EN ver. 01.20", -1, 2, 2, 1},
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
    EXPECT_EQ(view.verified, s.verified) << "step " << i;
  }
}

// Through a bridge the table names the bridge device with its own image,
// not the one written first to the device behind it.
TEST(AdapterView, ABridgeCycleShowsTheBridgeDeviceWithItsImage) {
  AdapterView view;
  CycleEvent behindImage = Image();
  behindImage.device = EventDevice::kBehindBridge;
  behindImage.image = "TQ410_CZ";
  for (const CycleEvent& e : {Event(CycleEventKind::kAdapterOpened), Event(CycleEventKind::kDetected), Identity(0x100),
                              Event(CycleEventKind::kBridgeOn), Identity(0x100, EventDevice::kBehindBridge), behindImage,
                              Identity(0x100), Image()})
    ApplyWorkerLine(view, Line(e));
  EXPECT_EQ(view.identity, "ID (00012:00345) H:0A21 B:0235 S:0100 TQ410_EN ver. 01.20");
}

// Through a bridge both devices are asked: one verified and one not is a
// cycle "NOT verified", whichever verdict comes last.
TEST(AdapterView, ACycleIsVerifiedOnlyWhenEveryDeviceIs) {
  for (const bool behindFirst : {true, false}) {
    AdapterView view;
    ApplyWorkerLine(view, Line(Event(CycleEventKind::kAdapterOpened)));
    ApplyWorkerLine(view, Line(Event(CycleEventKind::kVerifyStart)));
    const Verdict first = behindFirst ? Verdict::kNotVerified : Verdict::kVerified;
    const Verdict second = behindFirst ? Verdict::kVerified : Verdict::kNotVerified;
    ApplyWorkerLine(view, Line(Judged(first, EventDevice::kAtAdapter)));
    ApplyWorkerLine(view, Line(Judged(second, EventDevice::kBehindBridge)));
    EXPECT_EQ(view.state, "not verified");
    EXPECT_FALSE(CycleVerified(view));
    ApplyWorkerLine(view, Line(Event(CycleEventKind::kCycleEnd, kResultUpdated)));
    EXPECT_EQ(view.lastResult, "committed, NOT verified");
    EXPECT_EQ(view.updated, 1);
    EXPECT_EQ(view.verified, 0);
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
  EXPECT_EQ(TotalsLine(0, 0, 0, 0, 0), "total: 0 updated (0 verified), 0 failed on 0 adapter(s), 0:00:00 elapsed");
  EXPECT_EQ(TotalsLine(17, 15, 2, 4, 3723999),
            "total: 17 updated (15 verified), 2 failed on 4 adapter(s), 1:02:03 elapsed");
}

}  // namespace
