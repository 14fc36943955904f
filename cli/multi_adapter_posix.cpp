// The supervisor of lormix update --all on POSIX: fork+exec of this program
// per adapter, their report pipes read with poll(), the adapters listed about
// once a second, the display redrawn. See cli/multi_adapter.h for what it does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "cli/multi_display.h"
#include "link/adapter_presence.h"
#include "station/record_file.h"

namespace {

constexpr uint64_t kListEveryMs = 1000;
constexpr uint64_t kRestartAfterMs = 1000;
constexpr uint64_t kRedrawEveryMs = 100;  // a terminal redraw at most this often

struct Worker {
  AdapterView view;
  pid_t pid = -1;        // -1: none running
  int fd = -1;           // read end of its report pipe
  std::string partial;   // an unfinished report line
  bool stopAsked = false;  // we sent it SIGINT (pulled out, or the run stops)
  bool unplugged = false;  // its adapter was missing from the last listing
  bool done = false;       // ended for good: not started again
  int exitCode = -1;       // its last exit code, -1 none
  uint64_t restartAt = 0;  // a crashed worker starts again from then (0: not waiting)
  int lastDecile = -1;     // plain display: the progress last printed
};

std::vector<Worker> workers;

// The adapter listing under way (see StartListing).
struct Listing {
  pid_t pid = -1;         // the listing child, -1 none
  bool reaped = false;    // its exit status was collected (by ReapWorkers' waitpid)
  int fd = -1;            // read end of its pipe, -1 once it closed
  std::string text;       // what it wrote so far
  uint64_t deadline = 0;  // killed when not done by then
} listing;

int wakePipe[2] = {-1, -1};
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t resized = 0;  // SIGWINCH: the next draw starts afresh

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void OnStop(int) {
  stopSignal = 1;
  const char byte = 's';
  (void)!write(wakePipe[1], &byte, 1);
}

void OnResize(int) {
  resized = 1;
  const char byte = 'w';
  (void)!write(wakePipe[1], &byte, 1);
}

void OnChild(int) {
  const char byte = 'c';
  (void)!write(wakePipe[1], &byte, 1);
}

void InstallSupervisorSignals() {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = OnResize;
  sigaction(SIGWINCH, &action, nullptr);
  action.sa_handler = OnChild;
  action.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// --- the display ---

struct Display {
  bool terminal = false;
  int drawn = 0;                     // terminal: table lines now on screen
  std::vector<std::string> pending;  // lines to print above the table
  bool dirty = true;
  uint64_t lastDraw = 0;
  uint64_t started = 0;      // when the run started (NowMs)
  uint64_t drawnSecond = 0;  // terminal: the elapsed second the totals show
} display;

int SerialWidth() {
  size_t width = 8;
  for (const Worker& w : workers) width = std::max(width, w.view.serial.size());
  return static_cast<int>(width);
}

void Say(const std::string& serial, const std::string& text) {
  display.pending.push_back(serial.empty() ? "lormix: " + text : serial + ": " + text);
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
  const size_t width = static_cast<size_t>(columns) - 1;
  return line.size() <= width ? line : line.substr(0, width);
}

int TerminalColumns() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string Totals() {
  int updated = 0, failed = 0;
  for (const Worker& w : workers) updated += w.view.updated, failed += w.view.failed;
  return TotalsLine(updated, failed, workers.size(), NowMs() - display.started);
}

void Draw(bool force) {
  const uint64_t now = NowMs();
  // The elapsed time on the totals line moves once a second.
  if (display.terminal && (now - display.started) / 1000 != display.drawnSecond) display.dirty = true;
  if (resized && display.terminal) display.dirty = true;
  if (!display.dirty || (!force && display.terminal && now - display.lastDraw < kRedrawEveryMs)) return;
  std::string out;
  if (display.terminal) {
    const int columns = TerminalColumns();
    if (resized) {
      // The terminal has rewrapped the lines drawn at the old width, so
      // moving up no longer finds the table's top: clear the screen and draw
      // the table afresh at the top.
      resized = 0;
      out += "\x1b[H\x1b[J";
    } else if (display.drawn > 0) {
      out += "\x1b[" + std::to_string(display.drawn) + "A";
    }
    for (const std::string& line : display.pending) out += "\r" + Fit(line, columns) + "\x1b[K\n";
    const int width = SerialWidth();
    for (const Worker& w : workers) out += "\r" + Fit(DisplayLine(w.view, width), columns) + "\x1b[K\n";
    out += "\r" + Fit(Totals(), columns) + "\x1b[K\n";
    display.drawn = static_cast<int>(workers.size()) + 1;
    display.drawnSecond = (now - display.started) / 1000;
  } else {
    for (const std::string& line : display.pending) out += line + "\n";
  }
  display.pending.clear();
  display.dirty = false;
  display.lastDraw = now;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// --- the workers ---

Worker* Find(const std::string& serial) {
  for (Worker& w : workers)
    if (w.view.serial == serial) return &w;
  return nullptr;
}

Worker* FindPid(pid_t pid) {
  for (Worker& w : workers)
    if (w.pid == pid) return &w;
  return nullptr;
}

void StartWorker(Worker& w, const Options& options, const std::string& self) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    Say(w.view.serial, std::string("cannot start a worker: ") + std::strerror(errno));
    w.restartAt = NowMs() + kRestartAfterMs;
    return;
  }
  std::vector<std::string> args = {self, "update", "--adapter", w.view.serial, "--yes", "--worker-lines"};
  if (options.once) args.push_back("--once");
  if (!options.record.empty()) args.insert(args.end(), {"--record", options.record});
  if (options.simulate) args.insert(args.end(), {"--simulate", options.scenario});
  std::fflush(nullptr);
  const pid_t supervisor = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A worker whose supervisor dies stops at its next exchange boundary
    // rather than dying in the middle of a frame on a write to the broken pipe.
    // A supervisor gone before the request was made sends nothing: check.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    if (getppid() != supervisor) _exit(kExitInterrupted);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    std::printf("lormix: cannot run %s: %s\n", self.c_str(), std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    Say(w.view.serial, std::string("cannot start a worker: ") + std::strerror(errno));
    w.restartAt = NowMs() + kRestartAfterMs;
    return;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  w.pid = pid;
  w.fd = fds[0];
  w.partial.clear();
  w.stopAsked = false;
  w.restartAt = 0;
  w.view.state = "starting";
  w.view.percent = -1;
  Changed(w, true);
}

void ReadReports(Worker& w) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(w.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) {  // the worker closed its end: it is ending
        close(w.fd);
        w.fd = -1;
      }
      return;
    }
    w.partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = w.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = w.partial.substr(start, nl - start);
      const std::string before = w.view.state + w.view.lastResult + w.view.identity;
      const std::string message = w.view.message;
      if (!ApplyWorkerLine(w.view, line)) continue;
      if (w.view.message != message) Say(w.view.serial, w.view.message);
      Changed(w, before != w.view.state + w.view.lastResult + w.view.identity);
    }
    w.partial.erase(0, start);
  }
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
    if (w.pid > 0 && !w.stopAsked) {
      kill(w.pid, SIGINT);
      w.stopAsked = true;
    }
}

// What a --once worker's exit code says, for the display.
std::string OnceResult(int code, const AdapterView& view) {
  const std::string device = view.identity.empty() ? "" : " " + ShortIdentity(view.identity);
  switch (code) {
    case kExitSuccess: return "committed" + device;
    case kExitUpToDate: return "up to date" + device;
    case kExitNoImage: return "no image fits" + device;
    case kExitDeviceNotFound: return "no device found";
    case kExitNoAdapter: return "adapter not opened";
    case kExitInterrupted: return "interrupted";
    default: return "failed (exit code " + std::to_string(code) + ")";
  }
}

// A worker has ended with `status` (waitpid's).
void Ended(Worker& w, int status, const Options& options) {
  if (w.fd >= 0) ReadReports(w);
  if (w.fd >= 0) close(w.fd);
  w.fd = -1;
  w.pid = -1;
  const bool signalled = WIFSIGNALED(status);
  const int code = signalled ? -1 : WEXITSTATUS(status);
  w.exitCode = code;
  w.view.percent = -1;
  // What each mode lets a worker end with; anything else is a crash.
  const bool stoppedByUs = w.stopAsked && (code == kExitInterrupted || (signalled && WTERMSIG(status) == SIGINT));
  if (code == kExitRecordError) {
    w.done = true;
    w.view.state = "record error";
    w.view.lastResult = "record not written: run stopped";
    Changed(w, true);
    StopAll(kExitRecordError, "a record could not be written (" + w.view.serial + "): stopping every adapter");
    return;
  }
  if (stoppedByUs || (code == kExitInterrupted && !options.once) || (options.once && code >= 0) ||
      (!options.once && code == kExitSuccess)) {
    w.done = !w.unplugged || options.once;
    w.view.state = w.unplugged ? "unplugged" : "stopped";
    if (options.once) {
      // One cycle without the worker loop: its exit code is its result.
      w.view.state = code == kExitSuccess ? "done" : "exit code " + std::to_string(code);
      if (code == kExitSuccess) ++w.view.updated;
      if (code == kExitUpdateError || code == kExitNoImage) ++w.view.failed;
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
  ++w.view.restarts;
  w.view.lastResult = signalled ? "worker crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                                : "worker ended with exit code " + std::to_string(code);
  w.view.state = "restarting";
  Say(w.view.serial, w.view.lastResult + ": starting it again");
  w.restartAt = NowMs() + kRestartAfterMs;
  Changed(w, true);
}

void ReapWorkers(const Options& options) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (pid == listing.pid) listing.reaped = true;  // its pipe says when it is done
    if (Worker* w = FindPid(pid)) Ended(*w, status, options);
  }
}

bool Wanted(const Options& options, const std::string& serial) {
  if (options.all) return !serial.empty();
  return std::find(options.adapters.begin(), options.adapters.end(), serial) != options.adapters.end();
}

// The serial numbers of the adapters present are listed by a child process
// of its own: reading an adapter's strings while it is being pulled out can
// bring down the USB library (seen with libusb under emulation), and a USB
// stack that hangs must not take the supervisor with it. The listing runs
// beside the main loop, its pipe polled with the workers' pipes, so a slow or
// hung listing never stops the workers' reports being read; one that takes
// longer than kListTimeoutMs is killed and counts as failed.
constexpr int kListTimeoutMs = 5000;

void StartListing() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<AdapterEntry> entries;
    const bool listed = AdapterListPresent(&entries);
    std::string text;
    for (const AdapterEntry& e : entries) text += std::string(e.serialNumber) + "\n";
    if (listed) text += "end\n";
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(listed ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  listing = Listing{};
  listing.pid = pid;
  listing.fd = fds[0];
  listing.deadline = NowMs() + kListTimeoutMs;
}

// Reads what the listing child has written, without waiting: called when
// poll reports its pipe ready or hung up.
void ReadListing() {
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(listing.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      listing.text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || errno != EAGAIN) {  // the child closed its end
      close(listing.fd);
      listing.fd = -1;
    }
    return;
  }
}

enum class ListResult { kPending, kListed, kFailed };

// Ends a listing that is done (its pipe closed) or past its deadline; the
// serial numbers it gave go to `serials`.
ListResult FinishListing(std::vector<std::string>* serials) {
  if (listing.pid <= 0) return ListResult::kFailed;
  const bool late = NowMs() >= listing.deadline;
  if (listing.fd >= 0 && !late) return ListResult::kPending;
  if (listing.fd >= 0) close(listing.fd);
  if (!listing.reaped) {
    // Gone already unless it hangs. Not waited for: a child stuck in the
    // kernel dies only when it leaves it; ReapWorkers collects it then.
    kill(listing.pid, SIGKILL);
    waitpid(listing.pid, nullptr, WNOHANG);
  }
  const std::string text = listing.text;
  listing = Listing{};
  if (late || text.size() < 4 || text.compare(text.size() - 4, 4, "end\n") != 0) return ListResult::kFailed;
  serials->clear();
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string serial = text.substr(start, nl - start);
    if (nl + 1 < text.size()) serials->push_back(serial);  // all but the "end" line
  }
  return ListResult::kListed;
}

// The first listing, before any worker runs: waited for.
bool ListSerialsNow(std::vector<std::string>* serials) {
  StartListing();
  for (;;) {
    const ListResult result = FinishListing(serials);
    if (result != ListResult::kPending) return result == ListResult::kListed;
    const uint64_t now = NowMs();
    pollfd p{listing.fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(listing.deadline > now ? listing.deadline - now : 0));
    if (ready > 0) ReadListing();
  }
}

// Starts workers for new adapters and stops those whose adapter went, after
// a listing that gave `present`.
void Survey(const std::vector<std::string>& present, const Options& options, const std::string& self,
            bool first) {
  for (Worker& w : workers) {
    const bool here = std::find(present.begin(), present.end(), w.view.serial) != present.end();
    if (!here && !w.unplugged) {
      w.unplugged = true;
      if (w.pid > 0) {
        kill(w.pid, SIGINT);  // its adapter is gone: end this worker only
        w.stopAsked = true;
      }
      w.restartAt = 0;
      w.view.state = "unplugged";
      Changed(w, true);
    } else if (here && w.unplugged && w.pid < 0 && !options.once) {
      w.unplugged = false;
      w.done = false;
      Say(w.view.serial, "plugged in again");
      StartWorker(w, options, self);
    }
  }
  if (options.once && !first) return;  // --once: the adapters of the start only
  for (const std::string& serial : present) {
    if (!Wanted(options, serial) || Find(serial) != nullptr) continue;
    Worker w;
    w.view.serial = serial;
    workers.push_back(w);
    std::sort(workers.begin(), workers.end(),
              [](const Worker& a, const Worker& b) { return a.view.serial < b.view.serial; });
    if (!first) Say(serial, "adapter plugged in");
    StartWorker(*Find(serial), options, self);
  }
}

bool AnyRunning() {
  for (const Worker& w : workers)
    if (w.pid > 0) return true;
  return false;
}

bool AllDone() {
  for (const Worker& w : workers)
    if (w.pid > 0 || !w.done) return false;
  return true;
}

int OnceCode() {
  if (workers.empty()) return kExitNoAdapter;
  for (const Worker& w : workers)
    if (w.exitCode != kExitSuccess) return w.exitCode < 0 ? kExitUpdateError : w.exitCode;
  return kExitSuccess;
}

}  // namespace

int RunMultiAdapter(const Options& options) {
  const std::string self = SelfPath();
  if (self.empty()) {
    std::fprintf(stderr, "lormix: cannot find this program's own file (/proc/self/exe) to start the workers\n");
    return kExitUpdateError;
  }
  // The workers append to the record file; one that cannot be opened stops
  // the run before any device is touched.
  if (!options.record.empty()) {
    const std::string error = RecordFileOpen(options.record.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "lormix: %s\n", error.c_str());
      return kExitRecordError;
    }
    RecordFileClose();
  }
  display.terminal = StdoutIsTerminal();
  display.started = NowMs();
  InstallSupervisorSignals();

  Say("", options.once ? "one device on each adapter; Ctrl+C stops every adapter"
                       : "updating on every adapter" + std::string(options.all ? " (new ones too)" : "") +
                             "; Ctrl+C stops");
  std::vector<std::string> present;
  if (!ListSerialsNow(&present)) {
    std::fprintf(stderr, "lormix: %s\n", AdapterAccessAdvice());
    return kExitNoAdapter;
  }
  Survey(present, options, self, true);
  if (options.once) {
    std::string missing;
    for (const std::string& serial : options.adapters)
      if (Find(serial) == nullptr) missing += (missing.empty() ? "" : ", ") + serial;
    if (!missing.empty()) {
      StopAll(kExitUsage, "no adapter with serial number " + missing + ": pick them from lormix list");
      state.code = kExitUsage;
    } else if (workers.empty()) {
      std::fprintf(stderr, "lormix: no adapter present: plug in the FT232R adapters (lormix list shows them)\n");
      return kExitNoAdapter;
    }
  }
  uint64_t lastSurvey = NowMs();
  bool listFailing = false;  // said once until a listing works again

  for (;;) {
    if (stopSignal && !state.stopping) StopAll(kExitInterrupted, "interrupted: stopping every adapter at its next exchange");
    ReapWorkers(options);
    const uint64_t now = NowMs();
    if (listing.pid > 0) {
      const ListResult result = FinishListing(&present);
      if (result != ListResult::kPending) {
        const bool listed = result == ListResult::kListed;
        if (listed && !state.stopping) Survey(present, options, self, false);
        if (!listed && !listFailing) Say("", "the adapters could not be listed just now; trying again");
        listFailing = !listed;
        lastSurvey = NowMs();  // the next one a whole interval after this one ended
      }
    }
    if (!state.stopping) {
      if (listing.pid <= 0 && now - lastSurvey >= kListEveryMs) StartListing();
      for (Worker& w : workers)
        if (w.pid < 0 && w.restartAt != 0 && now >= w.restartAt && !w.unplugged) StartWorker(w, options, self);
    }
    if (state.stopping && !AnyRunning()) break;
    if (options.once && !state.stopping && AllDone()) break;
    Draw(false);

    // The wake pipe, the listing's pipe when one runs, then each worker's.
    std::vector<pollfd> fds = {{wakePipe[0], POLLIN, 0}, {listing.fd, POLLIN, 0}};
    for (const Worker& w : workers)
      if (w.fd >= 0) fds.push_back({w.fd, POLLIN, 0});
    const uint64_t later = NowMs();
    int timeout;
    if (listing.pid > 0) {
      timeout = static_cast<int>(listing.deadline > later ? listing.deadline - later : 0);
    } else {
      const uint64_t sinceSurvey = later - lastSurvey;
      timeout = static_cast<int>(sinceSurvey >= kListEveryMs ? 0 : kListEveryMs - sinceSurvey);
    }
    if (display.dirty) timeout = std::min(timeout, static_cast<int>(kRedrawEveryMs));
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) break;
      continue;  // nothing was reported: read nothing
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wakePipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (listing.fd >= 0 && fds[1].revents != 0) ReadListing();
    size_t next = 2;
    for (Worker& w : workers) {
      if (w.fd < 0) continue;
      if (fds[next++].revents != 0) ReadReports(w);
    }
  }

  if (listing.pid > 0) {
    listing.deadline = 0;  // a listing still under way is of no use now
    FinishListing(&present);
  }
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

bool ManyAdaptersBuilt() { return true; }
