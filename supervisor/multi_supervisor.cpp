// The supervisor of lormix update --all, on every platform: the worker table,
// the survey of the adapters present, what each worker's end means and when it
// starts again, the --once exit code, and the display. The processes, pipes and
// signals under it are the platform's (supervisor/multi_process.h). See
// cli/multi_adapter.h for what it does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "cli/multi_display.h"
#include "supervisor/multi_process.h"
#include "records/record_file.h"
#include "status/shown_text.h"

namespace {

constexpr uint64_t kListEveryMs = 1000;
constexpr uint64_t kRestartAfterMs = 1000;
constexpr uint64_t kRedrawEveryMs = 100;  // a terminal redraw at most this often
// A listing that has not answered by then is given up and counts as failed.
constexpr uint64_t kListTimeoutMs = 5000;

struct Worker {
  AdapterView view;
  WorkerId id = kNoWorker;  // kNoWorker: none running
  std::string partial;      // an unfinished report line
  bool stopAsked = false;   // we asked it to stop (pulled out, or the run stops)
  bool unplugged = false;   // its adapter was missing from the last listing
  bool done = false;        // ended for good: not started again
  int exitCode = -1;        // its last exit code, -1 none
  uint64_t restartAt = 0;   // a crashed worker starts again from then (0: not waiting)
  int lastDecile = -1;      // plain display: the progress last printed
};

std::vector<Worker> workers;

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- the display ---

struct Display {
  bool terminal = false;
  bool resized = false;              // terminal: the next draw starts afresh
  int drawn = 0;                     // terminal: table lines now on screen
  std::vector<std::string> pending;  // lines to print above the table
  bool dirty = true;
  uint64_t lastDraw = 0;
  uint64_t started = 0;      // when the run started (NowMs)
  uint64_t drawnSecond = 0;  // terminal: the elapsed second the totals show
} display;

int SerialWidth() {
  size_t width = 8;
  for (const Worker& w : workers) width = std::max(width, ShownWidth(ShownSerial(w.view.serial)));
  return static_cast<int>(width);
}

// A message above the table; serials and workers' words are shown escaped.
void Say(const std::string& serial, const std::string& text) {
  display.pending.push_back(serial.empty() ? "lormix: " + ShownText(text, kShownLineMax)
                                            : ShownSerial(serial) + ": " + ShownText(text, kShownLineMax));
  display.dirty = true;
}

// Plain mode prints an adapter's line when more than its progress changed,
// or its progress passed a tenth.
void Changed(Worker& w, bool beyondProgress) {
  display.dirty = true;
  if (display.terminal) return;
  const int decile = w.view.percent < 0 ? -1 : w.view.percent / 10;
  if (!beyondProgress && decile == w.lastDecile) return;
  w.lastDecile = decile;
  display.pending.push_back(DisplayLine(w.view, SerialWidth()));
}

// A terminal line longer than the terminal wraps, and the redraw would then
// move up too few lines: cut lines to its width.
std::string Fit(const std::string& line, int columns) {
  if (columns < 20) return line;
  return ShownText(line, static_cast<size_t>(columns) - 1);  // the line is shown text already: only cut
}

std::string Totals() {
  int updated = 0, verified = 0, failed = 0;
  for (const Worker& w : workers) updated += w.view.updated, verified += w.view.verified, failed += w.view.failed;
  return TotalsLine(updated, verified, failed, workers.size(), NowMs() - display.started);
}

void Draw(bool force) {
  const uint64_t now = NowMs();
  // The elapsed time on the totals line moves once a second.
  if (display.terminal && (now - display.started) / 1000 != display.drawnSecond) display.dirty = true;
  if (display.resized && display.terminal) display.dirty = true;
  if (!display.dirty || (!force && display.terminal && now - display.lastDraw < kRedrawEveryMs)) return;
  if (display.terminal) {
    const int columns = TerminalColumns();
    std::vector<std::string> above, table;
    for (const std::string& line : display.pending) above.push_back(Fit(line, columns));
    const int width = SerialWidth();
    for (const Worker& w : workers) table.push_back(Fit(DisplayLine(w.view, width), columns));
    table.push_back(Fit(Totals(), columns));
    // After a resize the terminal has rewrapped the lines drawn at the old
    // width, so moving up no longer finds the table's top: drawn afresh.
    RedrawTable(above, table, display.drawn, display.resized);
    display.resized = false;
    display.drawn = static_cast<int>(table.size());
    display.drawnSecond = (now - display.started) / 1000;
  } else {
    std::string out;
    for (const std::string& line : display.pending) out += line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  display.pending.clear();
  display.dirty = false;
  display.lastDraw = now;
}

// --- the workers ---

Worker* Find(const std::string& serial) {
  for (Worker& w : workers)
    if (w.view.serial == serial) return &w;
  return nullptr;
}

Worker* FindId(WorkerId id) {
  for (Worker& w : workers)
    if (w.id == id) return &w;
  return nullptr;
}

void Start(Worker& w, const Options& options) {
  // One word "--adapter=SERIAL": a serial such as "--help" is never read as an option.
  std::vector<std::string> args = {"update", "--adapter=" + w.view.serial, "--yes", "--worker-lines"};
  if (options.update.once) args.push_back("--once");
  if (!options.update.record.empty()) args.insert(args.end(), {"--record", options.update.record});
  if (options.simulate) args.insert(args.end(), {"--simulate", options.scenario});
  std::string error;
  const WorkerId id = StartWorker(args, &error);
  if (id == kNoWorker) {
    Say(w.view.serial, "cannot start a worker: " + error);
    w.restartAt = NowMs() + kRestartAfterMs;
    return;
  }
  w.id = id;
  w.partial.clear();
  w.view.exitSaid = -1;
  w.stopAsked = false;
  w.restartAt = 0;
  w.view.state = "starting";
  w.view.percent = -1;
  Changed(w, true);
}

void ApplyReports(Worker& w, const std::string& bytes) {
  w.partial += bytes;
  size_t start = 0;
  for (size_t nl; (nl = w.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = w.partial.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows worker's text-mode output
    const std::string before = w.view.state + w.view.lastResult + w.view.identity;
    const std::string message = w.view.message;
    if (!ApplyWorkerLine(w.view, line)) continue;
    if (w.view.message != message) Say(w.view.serial, w.view.message);
    Changed(w, before != w.view.state + w.view.lastResult + w.view.identity);
  }
  w.partial.erase(0, start);
}

struct RunState {
  bool stopping = false;
  int code = kExitInterrupted;  // what the run ends with once stopping
} state;

void StopAll(int code, const std::string& why) {
  if (!state.stopping) {
    state.stopping = true;
    state.code = code;
    Say("", why);
  }
  for (Worker& w : workers)
    if (w.id != kNoWorker && !w.stopAsked) {
      AskWorkerToStop(w.id);
      w.stopAsked = true;
    }
}

// What a --once worker's exit code says, for the display.
std::string OnceResult(int code, const AdapterView& view) {
  const std::string device = view.identity.empty() ? "" : " " + ShortIdentity(view.identity);
  switch (code) {
    case kExitSuccess: return CommittedWords(view) + device;
    case kExitUpToDate: return "up to date" + device;
    case kExitNoImage: return "no image fits" + device;
    case kExitNotTaken: return "did not take the firmware" + device;
    case kExitDeviceNotFound: return "no device found";
    case kExitNoAdapter: return "adapter not opened";
    case kExitInterrupted: return "interrupted";
    default: return "failed (exit code " + std::to_string(code) + ")";
  }
}

// A worker has ended as `end` says; its reports were all applied before.
void Ended(Worker& w, const WorkerEnd& said, const Options& options) {
  w.id = kNoWorker;
  WorkerEnd end = said;
  // A success is the worker's own word, said before it ended; a 0 without it
  // came from whoever killed it.
  if (end.code == kExitSuccess && w.view.exitSaid != kExitSuccess) {
    end.code = -1;
    end.how = "killed, exit code 0";
  }
  const int code = end.code;
  w.exitCode = code;
  w.view.percent = -1;
  // What each mode lets a worker end with; anything else is a crash.
  const bool stoppedByUs = w.stopAsked && (code == kExitInterrupted || end.byStopSignal);
  if (code == kExitRecordError) {
    w.done = true;
    w.view.state = "record error";
    w.view.lastResult = "record not written: run stopped";
    Changed(w, true);
    StopAll(kExitRecordError, "a record could not be written (" + w.view.serial + "): stopping every adapter");
    return;
  }
  if (stoppedByUs || (code == kExitInterrupted && !options.update.once) || (options.update.once && code >= 0) ||
      (!options.update.once && code == kExitSuccess)) {
    w.done = !w.unplugged || options.update.once;
    w.view.state = w.unplugged ? "unplugged" : "stopped";
    if (options.update.once) {
      // One cycle without the worker loop: its exit code is its result.
      w.view.state = code == kExitSuccess ? "done" : "exit code " + std::to_string(code);
      if (code == kExitSuccess) ++w.view.updated, w.view.verified += CycleVerified(w.view) ? 1 : 0;
      if (code == kExitUpdateError || code == kExitNoImage || code == kExitNotTaken) ++w.view.failed;
      w.view.lastResult = OnceResult(code, w.view);
    }
    Changed(w, true);
    return;
  }
  // An adapter pulled out just before its worker looked for it.
  if (code == kExitUsage && w.unplugged) {
    w.view.state = "unplugged";
    Changed(w, true);
    return;
  }
  // Crashed, or died of another signal than the stop we sent, with its
  // adapter gone: nothing to start again until it is back (--once: never).
  if (w.unplugged) {
    w.done = options.update.once;
    w.view.state = "unplugged";
    w.view.lastResult = code < 0 ? "worker crashed (" + end.how + ")" : "worker ended with exit code " + std::to_string(code);
    Say(w.view.serial, w.view.lastResult + "; its adapter is unplugged");
    Changed(w, true);
    return;
  }
  ++w.view.restarts;
  w.view.lastResult = code < 0 ? "worker crashed (" + end.how + ")" : "worker ended with exit code " + std::to_string(code);
  w.view.state = "restarting";
  Say(w.view.serial, w.view.lastResult + ": starting it again");
  w.restartAt = NowMs() + kRestartAfterMs;
  Changed(w, true);
}

bool Wanted(const Options& options, const std::string& serial) {
  if (options.update.all) return !serial.empty();
  return std::find(options.update.adapters.begin(), options.update.adapters.end(), serial) != options.update.adapters.end();
}

void AddWorker(const std::string& serial) {
  Worker w;
  w.view.serial = serial;
  workers.push_back(w);
  std::sort(workers.begin(), workers.end(),
            [](const Worker& a, const Worker& b) { return a.view.serial < b.view.serial; });
}

// Starts workers for new adapters and stops those whose adapter went, after
// a listing that gave `present`.
void Survey(const AdapterSurvey& present, const Options& options, bool first) {
  const std::vector<std::string>& serials = present.serials;
  // An adapter another program holds may not tell its serial number (the
  // Windows drivers say only that it is open), and our own workers hold
  // theirs: a worker's serial missing from such a listing may be one of
  // those, so only a listing where every adapter was named says which went.
  // A worker whose adapter is pulled out while it holds it finds that out
  // itself: its cycle fails, and it waits for the adapter (--once: ends).
  const bool everyNamed = std::find(serials.begin(), serials.end(), "") == serials.end();
  for (Worker& w : workers) {
    const bool here = std::find(serials.begin(), serials.end(), w.view.serial) != serials.end();
    if (!here && !w.unplugged && everyNamed) {
      w.unplugged = true;
      if (w.id != kNoWorker) {
        AskWorkerToStop(w.id);  // its adapter is gone: end this worker only
        w.stopAsked = true;
      } else if (options.update.once) {
        w.done = true;  // waiting to start again after a crash: --once has no more for it
      }
      w.restartAt = 0;
      w.view.state = "unplugged";
      Changed(w, true);
    } else if (here && w.unplugged && w.id == kNoWorker && !options.update.once) {
      w.unplugged = false;
      w.done = false;
      Say(w.view.serial, "plugged in again");
      Start(w, options);
    }
  }
  if (options.update.once && !first) return;  // --once: the adapters of the start only
  for (const std::string& serial : serials) {
    if (!Wanted(options, serial) || Find(serial) != nullptr) continue;
    AddWorker(serial);
    if (!first) Say(serial, "adapter plugged in");
    Start(*Find(serial), options);
  }
}

bool AnyRunning() {
  for (const Worker& w : workers)
    if (w.id != kNoWorker) return true;
  return false;
}

bool AllDone() {
  for (const Worker& w : workers)
    if (w.id != kNoWorker || !w.done) return false;
  return true;
}

int OnceCode() {
  if (workers.empty()) return kExitNoAdapter;
  for (const Worker& w : workers)
    if (w.exitCode != kExitSuccess) return w.exitCode < 0 ? kExitUpdateError : w.exitCode;
  return kExitSuccess;
}

// What one wait brought: reports first (a worker's last bytes come before its
// end), then the ends.
void Apply(const LayerEvents& events, const Options& options, bool* stopAsked) {
  if (events.stop) *stopAsked = true;
  if (events.resized) display.resized = true;
  for (const auto& [id, bytes] : events.reports)
    if (Worker* w = FindId(id)) ApplyReports(*w, bytes);
  for (const WorkerEnd& end : events.ended)
    if (Worker* w = FindId(end.id)) Ended(*w, end, options);
}

// The first listing, before any worker runs: waited for, unless a stop
// comes first.
bool ListNow(AdapterSurvey* survey, bool* stopAsked, const Options& options) {
  const uint64_t started = NowMs();
  if (!StartListing()) return false;
  for (;;) {
    const uint64_t waited = NowMs() - started;
    const ListResult result = FinishListing(waited >= kListTimeoutMs || *stopAsked, survey);
    if (result != ListResult::kPending) return result == ListResult::kListed;
    LayerEvents events;
    WaitForEvents(static_cast<int>(kListTimeoutMs - waited), &events);
    Apply(events, options, stopAsked);
  }
}

}  // namespace

namespace {

int Supervise(const Options& options) {
  workers.clear();
  display = Display{};
  state = RunState{};
  const std::string problem = ProcessLayerStart();
  if (!problem.empty()) {
    std::fprintf(stderr, "lormix: %s\n", problem.c_str());
    return kExitUpdateError;
  }
  // The workers append to the record file; one that cannot be opened stops
  // the run before any device is touched.
  if (!options.update.record.empty()) {
    const std::string error = RecordFileOpen(options.update.record.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "lormix: %s\n", ShownText(error, kShownLineMax).c_str());
      return kExitRecordError;
    }
    RecordFileClose();
  }
  display.terminal = RedrawInPlace();
  display.started = NowMs();
  bool stopAsked = false;

  Say("", options.update.once ? "one device on each adapter; Ctrl+C stops every adapter"
                       : "updating on every adapter" + std::string(options.update.all ? " (new ones too)" : "") +
                             "; Ctrl+C stops");
  AdapterSurvey present;
  const bool listed = ListNow(&present, &stopAsked, options);
  // A stop during the first listing ends the run before any worker starts
  // (the listing itself may have been stopped with it).
  if (stopAsked) {
    Say("", "interrupted before any adapter was started");
    Draw(true);
    return kExitInterrupted;
  }
  if (!listed) {
    std::fprintf(stderr, "lormix: %s\n", AdapterAccessAdvice());
    return kExitNoAdapter;
  }
  Survey(present, options, true);
  if (options.update.once) {
    const bool unnamed = std::find(present.serials.begin(), present.serials.end(), "") != present.serials.end();
    std::string missing;
    for (const std::string& serial : options.update.adapters) {
      if (Find(serial) != nullptr) continue;
      if (unnamed) {
        // It may be the adapter present that cannot tell its serial number:
        // its worker finds out, as lormix update --once --adapter does.
        AddWorker(serial);
        Start(*Find(serial), options);
        continue;
      }
      missing += (missing.empty() ? "" : ", ") + serial;
    }
    if (!missing.empty()) {
      StopAll(kExitUsage, "no adapter with serial number " + missing + ": pick them from lormix list");
      state.code = kExitUsage;
    } else if (workers.empty()) {
      std::fprintf(stderr, "lormix: no adapter present: plug in the FT232R adapters (lormix list shows them)\n");
      return kExitNoAdapter;
    }
  }
  uint64_t lastSurvey = NowMs();
  uint64_t listingStarted = 0;
  bool listFailing = false;  // said once until a listing works again

  for (;;) {
    if (stopAsked && !state.stopping) StopAll(kExitInterrupted, "interrupted: stopping every adapter at its next exchange");
    const uint64_t now = NowMs();
    if (ListingUnderWay()) {
      const ListResult result = FinishListing(now - listingStarted >= kListTimeoutMs, &present);
      if (result != ListResult::kPending) {
        const bool listed = result == ListResult::kListed;
        if (listed && !state.stopping) Survey(present, options, false);
        if (!listed && !listFailing) Say("", "the adapters could not be listed just now; trying again");
        listFailing = !listed;
        lastSurvey = NowMs();  // the next one a whole interval after this one ended
      }
    }
    if (!state.stopping) {
      if (!ListingUnderWay() && now - lastSurvey >= kListEveryMs) {
        if (StartListing())
          listingStarted = now;
        else
          lastSurvey = now;  // tried again an interval later
      }
      for (Worker& w : workers)
        if (w.id == kNoWorker && w.restartAt != 0 && now >= w.restartAt && !w.unplugged) Start(w, options);
    }
    if (state.stopping && !AnyRunning()) break;
    if (options.update.once && !state.stopping && AllDone()) break;
    Draw(false);

    const uint64_t later = NowMs();
    uint64_t timeout;
    if (ListingUnderWay()) {
      const uint64_t deadline = listingStarted + kListTimeoutMs;
      timeout = deadline > later ? deadline - later : 0;
    } else {
      const uint64_t sinceSurvey = later - lastSurvey;
      timeout = sinceSurvey >= kListEveryMs ? 0 : kListEveryMs - sinceSurvey;
    }
    if (display.dirty) timeout = std::min(timeout, kRedrawEveryMs);
    LayerEvents events;
    WaitForEvents(static_cast<int>(timeout), &events);
    Apply(events, options, &stopAsked);
  }

  if (ListingUnderWay()) FinishListing(true, &present);  // of no use now
  int updated = 0;
  for (const Worker& w : workers) updated += w.view.updated;
  Say("", std::to_string(updated) + " device(s) updated on " + std::to_string(workers.size()) + " adapter(s)");
  Draw(true);
  if (!display.terminal) {
    // The final state of each adapter, for a log.
    for (const Worker& w : workers) std::printf("%s\n", DisplayLine(w.view, SerialWidth()).c_str());
    std::printf("%s\n", Totals().c_str());
  }
  std::fflush(stdout);
  if (state.stopping) return state.code;
  return OnceCode();
}

}  // namespace

int RunMultiAdapter(const Options& options) {
  const int code = Supervise(options);
  ProcessLayerEnd();
  return code;
}

bool ManyAdaptersBuilt() { return true; }
