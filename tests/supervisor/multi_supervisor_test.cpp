// The supervisor of --all over a scripted process layer: listings that answer,
// fail or hang, workers that crash or die of the wrong signal, and a stop
// that comes before any worker runs. A run that would wait for ever is ended
// by the fixture's watchdog (a stop after 8 s) and so fails with exit code 7.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "supervisor/multi_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// How a worker goes: it ends on its own (`endsWith`: an exit code it says, or
// -1 for a crash), or runs until asked to stop and then ends with `onStop`
// (-1: SIGINT as asked; another number: killed by that signal).
struct Behaviour {
  std::optional<int> endsWith;
  int onStop = -1;
  std::string reports;  // report lines it writes before it ends on its own
};

struct Script {
  // The listings in turn (nullopt: it fails; the last repeats). A listing
  // answers on its second look unless `firstListingHangs`.
  std::vector<std::optional<std::vector<std::string>>> listings;
  bool firstListingHangs = false;
  bool stopDuringFirstListing = false;
  std::map<std::string, Behaviour> workers;
};

struct Running {
  std::string serial;
  bool stopAsked = false;
  bool ended = false;
};

struct Fake {
  Script script;
  Clock::time_point started;
  size_t listingsDone = 0;
  bool listing = false;
  int looks = 0;
  std::map<WorkerId, Running> running;
  WorkerId nextId = 100;
  std::vector<std::string> starts;
  bool stopSent = false;
  int layerEnds = 0;           // ProcessLayerEnd calls
  int runningAtLayerEnd = -1;  // workers not yet ended then
  bool endedAfterwards = false;  // the layer was used after its end
} fake;

}  // namespace

// --- the process layer, as the script says ---

std::string ProcessLayerStart() { return ""; }

void ProcessLayerEnd() {
  ++fake.layerEnds;
  fake.runningAtLayerEnd = 0;
  for (const auto& [id, w] : fake.running) fake.runningAtLayerEnd += w.ended ? 0 : 1;
  fake.listing = false;  // a listing under way is given up
}
bool RedrawInPlace() { return false; }
int TerminalColumns() { return 80; }
void RedrawTable(const std::vector<std::string>&, const std::vector<std::string>&, int, bool) {}
const char* AdapterAccessAdvice() { return "the USB stack cannot be asked"; }

WorkerId StartWorker(const std::vector<std::string>& args, std::string*) {
  const std::string serial = args.at(1) == "--adapter" ? args.at(2) : args.at(1).substr(std::string("--adapter=").size());
  fake.starts.push_back(serial);
  fake.running[fake.nextId] = Running{serial};
  return fake.nextId++;
}

void AskWorkerToStop(WorkerId id) { fake.running[id].stopAsked = true; }

void WaitForEvents(int timeoutMs, LayerEvents* events) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
  const auto elapsed = Clock::now() - fake.started;
  if (!fake.stopSent && (elapsed > std::chrono::seconds(8) ||
                         (fake.script.stopDuringFirstListing && fake.listingsDone == 0 && fake.listing))) {
    fake.stopSent = true;
    events->stop = true;
  }
  for (auto& [id, w] : fake.running) {
    if (w.ended) continue;
    const Behaviour& b = fake.script.workers[w.serial];
    WorkerEnd end;
    end.id = id;
    if (w.stopAsked) {
      end.byStopSignal = b.onStop < 0;
      end.how = "signal " + std::to_string(b.onStop < 0 ? 2 : b.onStop);
    } else if (b.endsWith.has_value()) {
      if (*b.endsWith >= 0) events->reports.emplace_back(id, b.reports + "X " + std::to_string(*b.endsWith) + "\n");
      end.code = *b.endsWith;
      end.how = "signal 11";
    } else {
      continue;
    }
    w.ended = true;
    events->ended.push_back(end);
  }
}

bool StartListing() {
  if (fake.layerEnds > 0) fake.endedAfterwards = true;
  fake.listing = true;
  fake.looks = 0;
  return true;
}

bool ListingUnderWay() { return fake.listing; }

ListResult FinishListing(bool giveUp, AdapterSurvey* survey) {
  if (!fake.listing) return ListResult::kFailed;
  const bool hangs = fake.script.firstListingHangs && fake.listingsDone == 0;
  if (!giveUp && (hangs || ++fake.looks < 2)) return ListResult::kPending;
  fake.listing = false;
  const auto& listings = fake.script.listings;
  const auto& answer = listings[std::min(fake.listingsDone++, listings.size() - 1)];
  if (hangs || !answer.has_value()) return ListResult::kFailed;
  survey->serials = *answer;
  return ListResult::kListed;
}

namespace {

struct RunEnd {
  int code;
  double seconds;
};

RunEnd RunWith(const Script& script) {
  fake = Fake{};
  fake.script = script;
  fake.started = Clock::now();
  Options options;
  options.command = Command::kUpdate;
  options.update.all = true;
  options.update.once = true;
  const int code = RunMultiAdapter(options);
  return {code, std::chrono::duration<double>(Clock::now() - fake.started).count()};
}

const Behaviour kCommits{0, -1, ""};
const Behaviour kCrashes{-1, -1, ""};
const Behaviour kRunsOn{};
const Behaviour kKilledWhenStopped{std::nullopt, 9, ""};

// --once ends when every adapter of the start is done, even one whose worker
// crashed, or died of another signal than the stop, and whose adapter then
// went: there is nothing left to wait for.
TEST(MultiSupervisor, AWorkerGoneWithItsAdapterEndsAOnceRun) {
  struct Case {
    const char* what;
    Script script;
    int code;
  };
  const std::vector<Case> cases = {
      {"crashed, then its adapter missing", {{std::vector<std::string>{"A", "B"}, std::vector<std::string>{"B"}},
                                             false, false, {{"A", kCrashes}, {"B", kCommits}}}, kExitUpdateError},
      {"asked to stop for its unplug, killed by another signal",
       {{std::vector<std::string>{"A"}, std::vector<std::string>{}}, false, false, {{"A", kKilledWhenStopped}}},
       kExitUpdateError},
      {"every worker committed", {{std::vector<std::string>{"A", "B"}}, false, false, {{"A", kCommits}, {"B", kCommits}}},
       kExitSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunEnd run = RunWith(c.script);
    EXPECT_EQ(run.code, c.code);
    EXPECT_LT(run.seconds, 6.0);
  }
}

// Two units committed, one verified after its commit and one whose verify
// reads went unanswered: the final table tells them apart, the totals count
// the verified one, and the unanswered reads are no failure.
TEST(MultiSupervisor, AOnceRunTellsAVerifiedUnitFromOneNotVerified) {
  const std::string cycle = "E open\nE found\nE id a 00012:00345 0A21 0235 0100\nE image a 01.20 TQ410_EN\n"
                            "E progress 100\nE sent a\nE answer a r6\nE verify\n";
  const Behaviour verified{0, -1, cycle + "E id a 00012:00345 0A21 0235 013F\nE verdict a verified\n"};
  const Behaviour unanswered{0, -1, cycle + "E unread a\nE verdict a not-verified\n"};
  testing::internal::CaptureStdout();
  const RunEnd run = RunWith({{std::vector<std::string>{"A", "B"}}, false, false, {{"A", verified}, {"B", unanswered}}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.code, kExitSuccess);
  // The final table: each adapter's last line.
  const auto lastLineOf = [&out](const std::string& serial) {
    std::string last;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      if (out.compare(at, serial.size() + 1, serial + " ") == 0) last = out.substr(at, nl - at);
    return last;
  };
  EXPECT_NE(lastLineOf("A").find("done          [..........]    -  1 updated, last: committed, verified (00012:00345)"),
            std::string::npos) << out;
  EXPECT_NE(lastLineOf("B").find("done          [..........]    -  1 updated, last: committed, NOT verified (00012:00345)"),
            std::string::npos) << out;
  EXPECT_NE(out.find("total: 2 updated (1 verified), 0 failed on 2 adapter(s)"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed:"), std::string::npos) << out;
}

// A stop while the first listing is under way ends the run with 7 and starts
// no worker, whether that listing then answers, fails or never answers.
TEST(MultiSupervisor, AStopDuringTheFirstListingStartsNoWorker) {
  struct Case {
    const char* what;
    Script script;
  };
  const std::vector<Case> cases = {
      {"the listing answers", {{std::vector<std::string>{"A", "B"}}, false, true, {{"A", kRunsOn}, {"B", kRunsOn}}}},
      {"the listing fails", {{std::nullopt}, false, true, {}}},
      {"the listing hangs", {{std::vector<std::string>{"A"}}, true, true, {{"A", kRunsOn}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunEnd run = RunWith(c.script);
    EXPECT_EQ(run.code, kExitInterrupted);
    EXPECT_TRUE(fake.starts.empty()) << fake.starts.size() << " worker(s) started";
    EXPECT_LT(run.seconds, 2.0);
  }
}

// The run ends its process layer once, on every way out, after its last
// worker has ended: on Windows that joins the layer's threads before the
// program's objects go (a thread still running then crashed the exit).
TEST(MultiSupervisor, EveryWayOutEndsTheProcessLayerOnce) {
  struct Case {
    const char* what;
    Script script;
    int code;
  };
  const std::vector<Case> cases = {
      {"every worker committed", {{std::vector<std::string>{"A", "B"}}, false, false, {{"A", kCommits}, {"B", kCommits}}},
       kExitSuccess},
      {"stopped while the first listing hangs", {{std::vector<std::string>{"A"}}, true, true, {{"A", kRunsOn}}},
       kExitInterrupted},
      {"the first listing fails", {{std::nullopt}, false, false, {}}, kExitNoAdapter},
      {"no adapter present", {{std::vector<std::string>{}}, false, false, {}}, kExitNoAdapter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunEnd run = RunWith(c.script);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(fake.layerEnds, 1);
    EXPECT_EQ(fake.runningAtLayerEnd, 0);
    EXPECT_FALSE(fake.endedAfterwards);
  }
}

}  // namespace
