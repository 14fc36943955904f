// The update record of whole cycles on the simulator: each kind of cycle is
// described as docs/update-record.md says, a cycle without a device leaves no
// record, and a record that cannot be written is reported to the caller.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "status/status_log.h"
#include "host/host_services.h"
#include "link/stop_request.h"
#include "sim/sim_host.h"
#include "records/record_file.h"
#include "station/recorded_cycle.h"
#include "station/status_follow.h"
#include "station/update_record.h"
#include "tests/station/json_value.h"
#include "tests/station/station_cases.h"
#include "tests/station/temp_folder.h"
#include "control/logic_reset.h"
#include "update/programming.h"

namespace {

struct Device {
  std::string role;
  std::string before;  // "idA:idB H B S"
  std::string after;   // "" : null
  std::string image;   // "NAME VERSION", "" : null
  std::string noImage;
  int progress;  // -1 : null
  std::string state;
  std::string verify;  // "" : null
};

struct RecordCase {
  const char* name;
  std::string path;
  std::vector<Device> devices;
  int result;
  std::string resultText;
  int retried;
};

// `after` is what the device said once its final frame had gone out and the
// line was reset: the level it runs now.
const std::vector<RecordCase> kCases = {
    {"direct", "direct",
     {{"direct", "12:345 0A21 0235 0100", "12:345 0A21 0235 013F", "TQ410_EN 01.20", "", 100, "committed", "verified"}},
     0, "updated", 0},
    {"bridge", "bridge",
     {{"bridge", "12:345 0A21 0235 0100", "12:345 0A21 0235 013F", "TQ410_EN 01.20", "", 100, "committed", "verified"},
      {"behind-bridge", "678:9 0A22 0235 0100", "678:9 0A22 0235 013F", "TQ410_CZ 01.20", "", 100, "committed",
       "verified"}},
     0, "updated", 0},
    // The cycle ends on the device behind; the bridge device, though old, is
    // not reached: the record says so.
    {"bridge-behind-current", "bridge",
     {{"bridge", "12:345 0A21 0235 0100", "", "", "", -1, "not-programmed", ""},
      {"behind-bridge", "678:9 0A22 0235 013F", "", "", "up to date", -1, "up-to-date", ""}},
     122, "the device is up to date", 0},
    {"up-to-date", "direct",
     {{"direct", "40:2 0A21 0235 013F", "", "", "up to date", -1, "up-to-date", ""}},
     122, "the device is up to date", 0},
    {"no-image", "direct",
     {{"direct", "7:7 0B99 0235 0100", "", "", "no image fits", -1, "no-image", ""}},
     121, "no image fits the device", 0},
    {"retries", "direct",
     {{"direct", "12:345 0A21 0235 0100", "12:345 0A21 0235 013F", "TQ410_EN 01.20", "", 100, "committed", "verified"}},
     0, "updated", 2},
    {"error", "direct",
     {{"direct", "12:345 0A21 0235 0100", "", "TQ410_EN 01.20", "", 0, "failed", ""}},
     201, "an image frame was not accepted in five attempts", 4},
    // No R6 came back in five attempts, yet the device runs the new level: it committed.
    {"answer-lost", "direct",
     {{"direct", "12:345 0A21 0235 0100", "12:345 0A21 0235 013F", "TQ410_EN 01.20", "", 100, "committed", "verified"}},
     0, "updated", 4},
    {"false-ack", "direct",
     {{"direct", "12:345 0A21 0235 0100", "12:345 0A21 0235 0100", "TQ410_EN 01.20", "", 100, "not-taken",
       "not-taken"}},
     205, "the device did not take the new firmware: it answered the final frame but runs its old level", 0},
    // It said R6 and was gone before it could be asked: the record says that
    // much ("acknowledged"), not that it committed; a success all the same.
    {"unplugged", "direct",
     {{"direct", "12:345 0A21 0235 0100", "", "TQ410_EN 01.20", "", 100, "acknowledged", "not-verified"}},
     0, "updated", 0},
    // The cycle ends on the bridge device, up to date, after the device behind
    // it said R6 without committing: that device is asked all the same, and
    // the record says it did not take the firmware.
    {"bridge-current-behind-false-ack", "bridge",
     {{"bridge", "12:345 0A21 0235 013F", "", "", "up to date", -1, "up-to-date", ""},
      {"behind-bridge", "678:9 0A22 0235 0100", "678:9 0A22 0235 0100", "TQ410_CZ 01.20", "", 100, "not-taken",
       "not-taken"}},
     205, "the device did not take the new firmware: it answered the final frame but runs its old level", 0},
    // Hardware code 0 shows no identity line; the record has the device all the same.
    {"hardware-code-zero", "direct",
     {{"direct", "5:6 0000 0235 0100", "", "", "no image fits", -1, "no-image", ""}},
     121, "no image fits the device", 0},
    // The unit answered the bridge frame itself: one device, updated once.
    {"no-relay", "direct",
     {{"direct", "12:345 0A21 0235 0100", "12:345 0A21 0235 013F", "TQ410_EN 01.20", "", 100, "committed", "verified"}},
     0, "updated", 0},
};

std::string Identity(const JsonValue& v) {
  if (v.kind != JsonValue::kObject) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%d:%d %s %s %s", static_cast<int>(v["id_a"].number),
                static_cast<int>(v["id_b"].number), v["h"].text.c_str(), v["b"].text.c_str(),
                v["s"].text.c_str());
  return text;
}

// Milliseconds of "YYYY-MM-DDTHH:MM:SS.mmmZ" since the day began.
long DayMillis(const std::string& utc) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(utc.c_str(), "%*4d-%*2d-%*2dT%2d:%2d:%2d.%3dZ", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

class UpdateRecordTest : public TempFolderTest {
 protected:
  UpdateRecordTest() : TempFolderTest("lormix-record", "records.jsonl") {}
  void Close() override { RecordFileClose(); }
  // A fresh bench with the case's devices, the record following the log.
  sim::World& Bench(const std::string& caseName) {
    sim::World& world = sim::ResetSimulation();
    ResetLogicState();
    EXPECT_TRUE(SetUpStationCase(caseName, world));
    mainWindow = reinterpret_cast<void*>(1);
    StatusFollowReset();
    sim::TheHost().onRepaint = nullptr;
    sim::TheHost().deadline = 120000 * sim::kMs;
    RecordSetClocks(StationUtcMillis, StationMonotonicMillis);
    RecordSetHostName("bench-1");
    return world;
  }
};

TEST_F(UpdateRecordTest, EachKindOfCycleIsRecordedAsItWent) {
  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  for (const RecordCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Bench(c.name);
    std::string error = "unset";
    EXPECT_EQ(RunRecordedCycle(&error), c.result);
    EXPECT_EQ(error, "");
    const std::vector<std::string> lines = FileLines(path);
    ASSERT_FALSE(lines.empty());
    JsonValue r;
    std::string why;
    ASSERT_TRUE(ParseJson(lines.back(), &r, &why)) << why << "\n" << lines.back();

    EXPECT_EQ(r["v"].number, 2);
    EXPECT_EQ(r["host"].text, "bench-1");
    EXPECT_EQ(r["adapter"].text, "LMX00001") << "the serial the adapter reports";
    EXPECT_EQ(r["path"].text, c.path);
    EXPECT_EQ(r["start"].text, "2026-12-12T12:00:00.000Z") << "virtual time 0";
    const long duration = DayMillis(r["end"].text) - DayMillis(r["start"].text);
    EXPECT_EQ(r["duration_ms"].number, duration);
    EXPECT_GT(duration, 100) << "at least the reset pulse and the probes";
    EXPECT_EQ(r["result"].number, c.result);
    EXPECT_EQ(r["result_text"].text, c.resultText);
    EXPECT_EQ(r["retried_frames"].number, c.retried);

    const JsonValue& devices = r["devices"];
    ASSERT_EQ(devices.kind, JsonValue::kArray);
    ASSERT_EQ(devices.items.size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
      const Device& want = c.devices[i];
      const JsonValue& d = devices[i];
      SCOPED_TRACE("device " + std::to_string(i));
      EXPECT_EQ(d["role"].text, want.role);
      EXPECT_EQ(Identity(d["before"]), want.before);
      EXPECT_EQ(Identity(d["after"]), want.after);
      EXPECT_EQ(d["after"].kind == JsonValue::kNull, want.after.empty());
      const std::string image = d["image"].kind == JsonValue::kObject
                                    ? d["image"]["name"].text + " " + d["image"]["version"].text
                                    : "";
      EXPECT_EQ(image, want.image);
      EXPECT_EQ(d["no_image"].text, want.noImage);
      EXPECT_EQ(d["no_image"].kind == JsonValue::kNull, want.noImage.empty());
      EXPECT_EQ(d["progress"].kind == JsonValue::kNull ? -1 : static_cast<int>(d["progress"].number), want.progress);
      EXPECT_EQ(d["state"].text, want.state);
      EXPECT_EQ(d["verify"].text, want.verify);
      EXPECT_EQ(d["verify"].kind == JsonValue::kNull, want.verify.empty());
    }
    // Each device the record calls committed committed once in this cycle,
    // and one it calls failed, not taken or not reached did not. Of one that
    // only said R6 the record claims nothing.
    for (size_t i = 0; i < c.devices.size(); ++i) {
      if (c.devices[i].state == "acknowledged") continue;
      EXPECT_EQ(StationDevice(i).commits.size(), c.devices[i].state == "committed" ? 1u : 0u) << "device " << i;
    }
  }
  EXPECT_EQ(FileLines(path).size(), kCases.size()) << "one line per cycle, nothing else";
}

// The fields and their order are what the schema page lists; readers rely on them.
TEST_F(UpdateRecordTest, FieldsAreTheDocumentedOnesInTheirOrder) {
  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  Bench("bridge");
  std::string error;
  RunRecordedCycle(&error);
  JsonValue r;
  ASSERT_TRUE(ParseJson(FileLines(path).at(0), &r, &error)) << error;
  EXPECT_EQ(r.order, (std::vector<std::string>{"v", "start", "end", "duration_ms", "host", "adapter", "path",
                                               "devices", "result", "result_text", "retried_frames"}));
  EXPECT_EQ(r["devices"][0].order, (std::vector<std::string>{"role", "before", "after", "image", "no_image",
                                                             "progress", "state", "verify"}));
  EXPECT_EQ(r["devices"][0]["before"].order, (std::vector<std::string>{"id_a", "id_b", "h", "b", "s"}));
  EXPECT_EQ(r["devices"][0]["image"].order, (std::vector<std::string>{"name", "version"}));
}

TEST_F(UpdateRecordTest, ACycleThatFindsNoDeviceLeavesNoRecord) {
  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  sim::World& world = Bench("direct");
  world.peer = nullptr;  // nothing at the end of the line
  std::string error = "unset";
  EXPECT_EQ(RunRecordedCycle(&error), 1);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(FileLines(path).empty());
}

TEST_F(UpdateRecordTest, ARecordThatCannotBeWrittenIsTheCallersError) {
  struct Sink {
    const char* file;
    const char* reason;
  };
  // /dev/full refuses every write; /dev/null takes it but cannot be synced.
  for (const Sink& s : {Sink{"/dev/full", "No space left on device"}, Sink{"/dev/null", "fsync failed"}}) {
    SCOPED_TRACE(s.file);
    ASSERT_EQ(RecordFileOpen(s.file), "");
    Bench("up-to-date");
    std::string error;
    EXPECT_EQ(RunRecordedCycle(&error), 122);
    EXPECT_NE(error.find(std::string("cannot write the update record to ") + s.file), std::string::npos) << error;
    EXPECT_NE(error.find(s.reason), std::string::npos) << error;
    EXPECT_NE(error.find("another --record file"), std::string::npos) << "names the fix: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  }
}

// A run killed in mid-image (SIGKILL, as a power cut): the records written
// before stay whole, the device it was updating has none, and the next run
// appends after them.
TEST_F(UpdateRecordTest, AKilledRunLosesOnlyTheCycleInProgress) {
  auto run = [this](const std::string& options) {
    const std::string command = std::string(LORMIX_SIM_CYCLE) + " --record " + path + " " + options + " >/dev/null";
    return std::system(command.c_str());
  };
  EXPECT_EQ(run("--case direct"), 0);
  EXPECT_EQ(run("--case up-to-date"), 0);
  const int killed = run("--case bridge --kill-at 40");
  EXPECT_TRUE(WIFSIGNALED(killed) || (WIFEXITED(killed) && WEXITSTATUS(killed) == 128 + 9)) << killed;
  EXPECT_EQ(run("--case no-image"), 0);

  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<int> results;
  for (const std::string& line : lines) {
    JsonValue r;
    std::string why;
    ASSERT_TRUE(ParseJson(line, &r, &why)) << why;
    results.push_back(static_cast<int>(r["result"].number));
    EXPECT_NE(r["path"].text, "bridge") << "the killed cycle left nothing";
  }
  EXPECT_EQ(results, (std::vector<int>{0, 122, 121}));
}

// A stop (Ctrl+C, SIGTERM, SIGHUP) lands at the next write, where the
// front end's handler ends the process from inside the cycle. The record
// must still be written, with every device's real state: above all the
// device behind a bridge that committed before the cycle turned to the bridge
// device itself.
struct StopReached {
  bool inCycle;
  std::string error, devices;
};

void EndAtStop() {
  StopReached s;
  s.inCycle = EndStoppedCycle(&s.error, &s.devices);
  throw s;
}

// The percentage on the live line while an image is written, else -1.
int ProgressShown() {
  char lines[kStatusLines][kStatusSlotSize];
  CopyStatusLines(lines);
  int percent = -1;
  if (std::sscanf(lines[statusLog.lineIndex], "Programming, please wait (%d%%)", &percent) != 1) return -1;
  return percent;
}

struct StopCase {
  const char* what;
  const char* bench;
  bool (*when)();                     // polled every virtual millisecond
  std::vector<std::string> states;    // per device in the record; empty: no record
  std::vector<uint64_t> commits;      // per simulated device, at the end
  std::vector<std::string> words;     // in the message, in this order
  int result = kRecordInterrupted;    // the record's
};

uint64_t Commits(size_t device) { return StationDevice(device).counters.commits; }

TEST_F(UpdateRecordTest, AStopEndsTheCycleWithAnInterruptedRecordAndEachDevicesState) {
  const std::vector<StopCase> cases = {
      {"the device behind the bridge just committed", "bridge", [] { return Commits(1) == 1; },
       {"not-programmed", "acknowledged"}, {0, 1},
       {"the device behind the bridge (00678:00009) answered its final frame (it said it committed) but was not "
        "seen after it",
        "the bridge device (00012:00345) was not reached: its firmware is as it was"}},
      {"the bridge device in mid-image", "bridge", [] { return Commits(1) == 1 && ProgressShown() >= 50; },
       {"interrupted", "acknowledged"}, {0, 1},
       {"the device behind the bridge (00678:00009) answered its final frame",
        "the bridge device (00012:00345) was NOT committed and still runs its old firmware"}},
      {"the device behind the bridge in mid-image", "bridge", [] { return ProgressShown() >= 30; },
       {"not-programmed", "interrupted"}, {0, 0},
       {"the device behind the bridge (00678:00009) was NOT committed",
        "the bridge device (00012:00345) was not reached"}},
      {"a direct device in mid-image", "direct", [] { return ProgressShown() >= 50; },
       {"interrupted"}, {0},
       {"the device (00012:00345) was NOT committed and still runs its old firmware"}},
      {"the final frame sent, its answer lost", "direct",
       [] {
         // The device takes the final frame and says nothing; the stop lands on the retry.
         static bool armed = false;
         if (deferredLength == 0) armed = false;
         if (deferredLength != 0 && !armed) {
           armed = true;
           StationDevice(0).RefuseKey(DeferredFrame[1], 1);
         }
         return StationDevice(0).counters.scriptedRefusals == 1;
       },
       {"unconfirmed"}, {0},
       {"the device (00012:00345) was sent its final frame, which it did not confirm: it may run the new firmware"}},
      {"no device answered yet", "direct", [] { return sim::TheWorld().Now() >= 30 * sim::kMs; }, {}, {0}, {}},
      // The update had ended (R6); the stop cuts only the question after it.
      {"the verify step under way", "direct",
       [] { return Commits(0) == 1 && StationDevice(0).counters.resets >= 2; },
       {"acknowledged"}, {1},
       {"the device (00012:00345) answered its final frame (it said it committed) but was not seen after it"}, 0},
      // Its answers lost, the device committed; the stop lands before it is
      // asked: neither failed nor committed, but unconfirmed.
      {"the verify step under way, the final frame's answers lost", "answer-lost",
       [] { return Commits(0) == 1 && StationDevice(0).counters.resets >= 3; },
       {"unconfirmed"}, {1},
       {"the device (00012:00345) was sent its final frame, which it did not confirm: it may run the new firmware"}},
  };
  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  SetStopHandler(EndAtStop);
  size_t records = 0;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::World& world = Bench(c.bench);
    ClearStopRequest();
    static bool (*when)() = nullptr;
    when = c.when;
    struct Poll {
      static void Next(sim::World& w) {
        w.At(w.Now() + sim::kMs, [&w] {
          if (when())
            RequestStop();
          else
            Next(w);
        });
      }
    };
    Poll::Next(world);
    StopReached stop{false, "unset", "unset"};
    try {
      std::string error;
      RunRecordedCycle(&error);
      ADD_FAILURE() << "the cycle ended without the stop";
    } catch (const StopReached& s) {
      stop = s;
    }
    ClearStopRequest();
    EXPECT_TRUE(stop.inCycle);
    EXPECT_EQ(stop.error, "");
    EXPECT_FALSE(world.resetAsserted) << "the reset line released";
    EXPECT_FALSE(world.open) << "the adapter closed";
    for (size_t i = 0; i < c.commits.size(); ++i) EXPECT_EQ(Commits(i), c.commits[i]) << "device " << i;
    size_t from = 0;
    for (const std::string& w : c.words) {
      const size_t at = stop.devices.find(w, from);
      EXPECT_NE(at, std::string::npos) << "\"" << w << "\" in: " << stop.devices;
      if (at != std::string::npos) from = at + w.size();
    }
    if (c.words.empty()) {
      EXPECT_EQ(stop.devices, "");
    }

    const std::vector<std::string> lines = FileLines(path);
    if (c.states.empty()) {
      EXPECT_EQ(lines.size(), records) << "nothing found, nothing recorded";
      continue;
    }
    ASSERT_EQ(lines.size(), ++records);
    JsonValue r;
    std::string why;
    ASSERT_TRUE(ParseJson(lines.back(), &r, &why)) << why;
    EXPECT_EQ(r["result"].number, c.result);
    EXPECT_EQ(r["result_text"].text, RecordResultMeaning(c.result));
    if (c.result == 0) {
      EXPECT_EQ(r["devices"][0]["verify"].text, "not-verified");
    }
    ASSERT_EQ(r["devices"].items.size(), c.states.size());
    for (size_t i = 0; i < c.states.size(); ++i) {
      EXPECT_EQ(r["devices"][i]["state"].text, c.states[i]) << i;
      // A device its final frame went to was to be asked after it: a stop
      // leaves it "not-verified", never null.
      const bool finalSent = c.states[i] == "committed" || c.states[i] == "acknowledged" || c.states[i] == "unconfirmed";
      EXPECT_EQ(r["devices"][i]["verify"].kind == JsonValue::kNull, !finalSent) << i;
    }
  }
  SetStopHandler(nullptr);
  // Outside a cycle a stop has nothing to end.
  std::string error, devices;
  EXPECT_FALSE(EndStoppedCycle(&error, &devices));
}

// A binding that does not report to the line trace (no writes seen, no
// adapter answer): the record says what it cannot know instead of guessing.
// The cycle's facts come as the logic tells them.
TEST(RecordFromEventsAlone, UnknownRetriesAreNullAndTheGivenSerialIsUsed) {
  sim::ResetSimulation();  // the clocks the record reads
  RecordSetClocks(StationUtcMillis, StationMonotonicMillis);
  RecordSetHostName("bench-2");
  RecordSetAdapterSerial("A10K3XYZ");
  RecordBeginCycle();
  CycleEvent id{CycleEventKind::kIdentityRead};
  id.identity = DeviceIdentity{0x0A21, 0x0235, 0x0100, 12, 345};
  CycleEvent image{CycleEventKind::kImageChosen};
  image.identity = id.identity;
  image.image = "TQ410_EN";
  image.version = "01.20";
  image.level = 0x013F;
  EmitCycleEventKind(CycleEventKind::kAdapterOpened);
  EmitCycleEventKind(CycleEventKind::kSearching);
  EmitCycleEventKind(CycleEventKind::kDetected);
  EmitCycleEvent(id);
  EmitCycleEvent(image);
  EmitCycleEventKind(CycleEventKind::kProgress, 37);
  EmitCycleEventKind(CycleEventKind::kFrameRefused);
  std::string json;
  ASSERT_TRUE(RecordEndCycle(kResultFrameRefused, &json));
  RecordSetAdapterSerial(nullptr);
  JsonValue r;
  std::string why;
  ASSERT_TRUE(ParseJson(json, &r, &why)) << why;
  EXPECT_EQ(r["retried_frames"].kind, JsonValue::kNull);
  EXPECT_EQ(r["adapter"].text, "A10K3XYZ");
  EXPECT_EQ(r["host"].text, "bench-2");
  EXPECT_EQ(r["devices"][0]["progress"].number, 37);
  EXPECT_EQ(r["devices"][0]["state"].text, "failed");
  EXPECT_EQ(r["devices"][0]["image"]["name"].text, "TQ410_EN");

  // Nothing found: nothing to record.
  RecordBeginCycle();
  EmitCycleEventKind(CycleEventKind::kSearching);
  EmitCycleEventKind(CycleEventKind::kNotDetected);
  EXPECT_FALSE(RecordEndCycle(kResultDeviceLost, &json));
}

// Units the operator moves or swaps mid-cycle, told as the logic tells them:
// each unit keeps one entry and its own facts. A bridge device swapped for
// the unit that was behind it leaves that unit's update standing (not "up
// to date" at the level it was just given) and the bridge in the record; a
// refusal of the final frame when another unit is found in its place, or
// after an attempt that got no reply (its R6 lost, it refuses the frame sent
// again), is no proof that it kept its firmware.
TEST(RecordFromEventsAlone, AUnitMovedOrSwappedKeepsItsOwnEntryAndFacts) {
  const DeviceIdentity bridge{0x0A21, 0x0235, 0x0117, 9698, 32171};
  const DeviceIdentity unitOld{0x0A21, 0x0235, 0x0116, 50071, 56219};
  DeviceIdentity unitNew = unitOld;
  unitNew.codeS = 0x012D;
  const DeviceIdentity other{0x0A23, 0x0235, 0x0142, 43284, 36566};
  auto read = [](EventDevice at, const DeviceIdentity& id) {
    CycleEvent e{CycleEventKind::kIdentityRead, at};
    e.identity = id;
    return e;
  };
  auto chosen = [](EventDevice at, const DeviceIdentity& id) {
    CycleEvent e{CycleEventKind::kImageChosen, at};
    e.identity = id;
    e.image = "TQ410_2";
    e.version = "01.2D";
    e.level = 0x012D;
    return e;
  };
  auto upToDate = [](EventDevice at, const DeviceIdentity& id) {
    CycleEvent e{CycleEventKind::kUpToDate, at};
    e.identity = id;
    return e;
  };
  auto answered = [](EventDevice at, FinalAnswer answer, int unanswered = 0) {
    CycleEvent e{CycleEventKind::kFinalAnswered, at};
    e.answer = answer;
    e.value = unanswered;
    return e;
  };
  auto verdict = [](EventDevice at, Verdict v, const DeviceIdentity& id) {
    CycleEvent e{CycleEventKind::kVerdict, at};
    e.verdict = v;
    e.identity = id;
    return e;
  };
  const EventDevice kAt = EventDevice::kAtAdapter, kBehind = EventDevice::kBehindBridge;
  struct Case {
    const char* name;
    std::vector<CycleEvent> cycle, verify;
    int result;
    std::vector<std::string> want;  // "role state verify" per entry
  };
  const std::vector<Case> cases = {
      {"the bridge swapped for the unit behind it, which answers at the adapter after its commit",
       {read(kAt, bridge), {CycleEventKind::kBridgeOn}, read(kBehind, unitOld), chosen(kBehind, unitOld),
        {CycleEventKind::kFinalSent, kBehind}, answered(kBehind, FinalAnswer::kCommitted), read(kAt, unitNew),
        upToDate(kAt, unitNew)},
       {verdict(kBehind, Verdict::kVerified, unitNew)},
       kResultUpToDate,
       {"bridge not-programmed null", "behind-bridge committed verified"}},
      {"the final frame refused, another unit found in its place",
       {read(kAt, unitOld), chosen(kAt, unitOld), {CycleEventKind::kFinalSent}, answered(kAt, FinalAnswer::kRefused)},
       {verdict(kAt, Verdict::kOtherUnit, other)},
       kResultIdentity,
       {"direct unconfirmed other-unit"}},
      {"the final frame refused after an attempt that got no reply, the unit not heard after it",
       {read(kAt, unitOld), chosen(kAt, unitOld), {CycleEventKind::kFinalSent},
        answered(kAt, FinalAnswer::kRefused, 1)},
       {verdict(kAt, Verdict::kNotVerified, DeviceIdentity{})},
       kResultFinalRefused,
       {"direct unconfirmed not-verified"}},
      {"the final frame refused at every attempt, the unit not heard after it",
       {read(kAt, unitOld), chosen(kAt, unitOld), {CycleEventKind::kFinalSent}, answered(kAt, FinalAnswer::kRefused)},
       {verdict(kAt, Verdict::kNotVerified, DeviceIdentity{})},
       kResultFinalRefused,
       {"direct failed not-verified"}},
      {"the final frame refused, the unit itself asked after it",
       {read(kAt, unitOld), chosen(kAt, unitOld), {CycleEventKind::kFinalSent}, answered(kAt, FinalAnswer::kRefused)},
       {verdict(kAt, Verdict::kNotTaken, unitOld)},
       kResultFinalRefused,
       {"direct failed not-taken"}},
  };
  sim::ResetSimulation();
  RecordSetClocks(StationUtcMillis, StationMonotonicMillis);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBeginCycle();
    for (const CycleEvent& e : c.cycle) EmitCycleEventFor(e.device, e);
    RecordBeginVerification(c.result);
    for (const CycleEvent& e : c.verify) EmitCycleEventFor(e.device, e);
    std::string json;
    ASSERT_TRUE(RecordEndCycle(c.result, &json));
    JsonValue r;
    std::string why;
    ASSERT_TRUE(ParseJson(json, &r, &why)) << why;
    std::vector<std::string> got;
    for (const JsonValue& d : r["devices"].items)
      got.push_back(d["role"].text + " " + d["state"].text + " " +
                    (d["verify"].kind == JsonValue::kNull ? "null" : d["verify"].text));
    EXPECT_EQ(got, c.want) << json;
  }
  SetEventDevice(EventDevice::kAtAdapter);
}

// The record's bytes do not drift: the same cycles give the lines of
// golden_records.jsonl (first written by the hand-written writer the JSON
// library replaced; since format 2 with the verify step's `after` and
// `verify`): each case on host bench-1, then a direct cycle on a host whose
// name holds UTF-8, quotes and a backslash.
TEST_F(UpdateRecordTest, LinesAreByteForByteThoseOfTheHandWrittenWriter) {
  ASSERT_EQ(RecordFileOpen(path.c_str()), "");
  for (const char* name : {"direct", "bridge", "bridge-behind-current", "up-to-date", "no-image", "retries", "error"}) {
    Bench(name);
    std::string error;
    RunRecordedCycle(&error);
    EXPECT_EQ(error, "");
  }
  Bench("direct");
  RecordSetHostName("b\xC3\xA4nk \"1\"\\");
  std::string error;
  RunRecordedCycle(&error);
  const std::vector<std::string> want = FileLines(LORMIX_GOLDEN_RECORDS);
  const std::vector<std::string> got = FileLines(path);
  ASSERT_EQ(want.size(), 8u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

TEST(RecordJson, TextsAreEscapedIntoValidJson) {
  struct Case {
    std::string text, json;
  };
  const std::vector<Case> cases = {
      {"LMX00001", "\"LMX00001\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      // Control bytes as JSON's short escapes where it has one.
      {std::string("x\n\x01y"), "\"x\\n\\u0001y\""},
      {"\xC3\xA9", "\"\\u00c3\\u00a9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.json);
    JsonValue v;
    std::string why;
    EXPECT_TRUE(ParseJson(JsonString(c.text), &v, &why)) << why;
  }
}

}  // namespace
