// The supervisor's process layer on POSIX (supervisor/multi_process.h): fork+exec of
// this program per worker, the report pipes and the adapter listing's pipe
// read with poll(), SIGINT to ask a worker to stop, Ctrl+C, SIGTERM and SIGHUP
// to stop them all, SIGWINCH for the terminal's size.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "supervisor/multi_process.h"
#include "link/adapter_presence.h"

namespace {

struct Child {
  pid_t pid = -1;
  int fd = -1;  // read end of its report pipe, -1 once it closed
};

// The running workers; a WorkerId is the pid.
std::vector<Child> children;

// The adapter listing under way (see StartListing).
struct Listing {
  pid_t pid = -1;       // the listing child, -1 none
  bool reaped = false;  // its exit status was collected (by Reap's waitpid)
  int fd = -1;          // read end of its pipe, -1 once it closed
  std::string text;     // what it wrote so far
} listing;

std::string self;
int wakePipe[2] = {-1, -1};
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t resized = 0;
bool stopReported = false;  // the stop reaches the supervisor once

void Wake(char byte) { (void)!write(wakePipe[1], &byte, 1); }

void OnStop(int) {
  stopSignal = 1;
  Wake('s');
}

void OnResize(int) {
  resized = 1;
  Wake('w');
}

void OnChild(int) { Wake('c'); }

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

Child* FindChild(pid_t pid) {
  for (Child& c : children)
    if (c.pid == pid) return &c;
  return nullptr;
}

// Reads what is there without waiting; closes `fd` at its end. Returns what was read.
std::string Drain(int* fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || errno != EAGAIN) {  // the writer closed its end: it is ending
      close(*fd);
      *fd = -1;
    }
    return bytes;
  }
}

void ReadChild(Child& c, LayerEvents* events) {
  std::string bytes = Drain(&c.fd);
  if (!bytes.empty()) events->reports.emplace_back(c.pid, std::move(bytes));
}

// Collects every child that has ended: a worker's last reports, then its end.
void Reap(LayerEvents* events) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (pid == listing.pid) listing.reaped = true;  // its pipe says when it is done
    Child* c = FindChild(pid);
    if (c == nullptr) continue;
    if (c->fd >= 0) ReadChild(*c, events);
    if (c->fd >= 0) close(c->fd);
    WorkerEnd end;
    end.id = pid;
    if (WIFSIGNALED(status)) {
      end.byStopSignal = WTERMSIG(status) == SIGINT;
      end.how = "signal " + std::to_string(WTERMSIG(status));
    } else {
      end.code = WEXITSTATUS(status);
    }
    events->ended.push_back(end);
    children.erase(children.begin() + (c - children.data()));
  }
}

void ReadListing() {
  listing.text += Drain(&listing.fd);
}

void ReportStop(LayerEvents* events) {
  if (!stopSignal || stopReported) return;
  stopReported = true;
  events->stop = true;
}

}  // namespace

std::string ProcessLayerStart() {
  self = SelfPath();
  if (self.empty()) return "cannot find this program's own file (/proc/self/exe) to start the workers";
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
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
  return "";
}

bool RedrawInPlace() { return StdoutIsTerminal(); }

int TerminalColumns() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void RedrawTable(const std::vector<std::string>& above, const std::vector<std::string>& table, int drawnBefore,
                 bool afresh) {
  std::string out;
  if (afresh)
    out += "\x1b[H\x1b[J";
  else if (drawnBefore > 0)
    out += "\x1b[" + std::to_string(drawnBefore) + "A";
  for (const std::string& line : above) out += "\r" + line + "\x1b[K\n";
  for (const std::string& line : table) out += "\r" + line + "\x1b[K\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

WorkerId StartWorker(const std::vector<std::string>& words, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return kNoWorker;
  }
  std::vector<std::string> args = {self};
  args.insert(args.end(), words.begin(), words.end());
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
    *error = std::strerror(errno);
    return kNoWorker;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  children.push_back(Child{pid, fds[0]});
  return pid;
}

void AskWorkerToStop(WorkerId id) {
  if (FindChild(id) != nullptr) kill(id, SIGINT);
}

void WaitForEvents(int timeoutMs, LayerEvents* events) {
  Reap(events);
  ReportStop(events);
  if (!events->ended.empty() || events->stop) return;
  // The wake pipe, the listing's pipe when one runs, then each worker's.
  std::vector<pollfd> fds = {{wakePipe[0], POLLIN, 0}, {listing.fd, POLLIN, 0}};
  for (const Child& c : children)
    if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeoutMs < 0 ? 0 : timeoutMs) < 0) return;  // EINTR: nothing read
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (read(wakePipe[0], drain, sizeof drain) > 0) {
    }
  }
  if (listing.fd >= 0 && fds[1].revents != 0) ReadListing();
  size_t next = 2;
  for (Child& c : children) {
    if (c.fd < 0) continue;
    if (fds[next++].revents != 0) ReadChild(c, events);
  }
  Reap(events);
  ReportStop(events);
  if (resized) {
    resized = 0;
    events->resized = true;
  }
}

// The serial numbers of the adapters present are listed by a child process
// of its own: reading an adapter's strings while it is being pulled out can
// bring down the USB library (seen with libusb under emulation), and a USB
// stack that hangs must not take the supervisor with it. Its pipe is polled
// with the workers' pipes.
bool StartListing() {
  if (listing.pid > 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<AdapterEntry> entries;
    const bool listed = AdapterListPresent(&entries);
    // Each serial number in hex on its own line: no byte of it (a newline,
    // an empty line, "end") can split it or end the listing early.
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const AdapterEntry& e : entries) {
      for (const char* c = e.serialNumber; *c != '\0'; ++c)
        text += kHex[static_cast<unsigned char>(*c) >> 4], text += kHex[*c & 0xF];
      text += '\n';
    }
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
    return false;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  listing = Listing{};
  listing.pid = pid;
  listing.fd = fds[0];
  return true;
}

bool ListingUnderWay() { return listing.pid > 0; }

ListResult FinishListing(bool giveUp, AdapterSurvey* survey) {
  if (listing.pid <= 0) return ListResult::kFailed;
  if (listing.fd >= 0 && !giveUp) return ListResult::kPending;
  const bool complete = listing.fd < 0;  // its pipe closed: it wrote all it had
  if (listing.fd >= 0) close(listing.fd);
  if (!listing.reaped) {
    // Gone already unless it hangs. Not waited for: a child stuck in the
    // kernel dies only when it leaves it; Reap collects it then.
    kill(listing.pid, SIGKILL);
    waitpid(listing.pid, nullptr, WNOHANG);
  }
  const std::string text = listing.text;
  listing = Listing{};
  if (!complete || text.size() < 4 || text.compare(text.size() - 4, 4, "end\n") != 0 ||
      text.substr(0, text.size() - 4).find_first_not_of("0123456789abcdef\n") != std::string::npos)
    return ListResult::kFailed;
  survey->serials.clear();
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl + 1 == text.size()) break;  // the "end" line
    const auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    std::string serial;
    for (size_t i = start; i + 1 < nl; i += 2) serial += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
    survey->serials.push_back(serial);
  }
  return ListResult::kListed;
}

void ProcessLayerEnd() {
  AdapterSurvey unused;
  if (ListingUnderWay()) FinishListing(true, &unused);
}
