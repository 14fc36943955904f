// The supervisor's process layer on Windows (supervisor/multi_process.h), in
// lormix-cli.exe: CreateProcess of this program per worker inside a Job
// object that kills every worker when the supervisor's handle to it closes
// (the supervisor ends, however it ends), so no worker outlives it. A worker's
// standard output and error are an anonymous pipe, read by a thread of its
// own that also waits for its end; the threads queue what they read and wake
// the supervisor's one thread. A worker is asked to stop through a named
// event of its own, which its host (cli/windows_host.cpp) turns into the stop
// request that Ctrl+C makes. The adapters are listed through the driver's
// device list on a thread, so a driver that hangs does not stop the display.
// The table is redrawn in place through the console's calls.
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "supervisor/multi_process.h"
#include "link/adapter_presence.h"

namespace {

// How long a close, logoff or shutdown of the console waits for every worker
// to stop: Windows ends the process about 5 s after the event.
constexpr DWORD kEndGraceMs = 4000;
constexpr DWORD kStatusControlCExit = 0xC000013A;  // ended by Ctrl+C without a handler
// How long the end of the run waits for its threads (ProcessLayerEnd).
constexpr ULONGLONG kEndJoinMs = 2000;

struct Child {
  WorkerId id = kNoWorker;
  HANDLE process = nullptr;
  HANDLE stopEvent = nullptr;
};

// What the reader threads hand to the supervisor's thread, in order.
struct Happening {
  WorkerId id = kNoWorker;
  std::string bytes;  // report bytes, or
  bool ended = false;  // its end
  DWORD exitCode = 0;
};

std::string self;
HANDLE job = nullptr;
bool jobFailed = false;  // said once
HANDLE wake = nullptr;   // auto-reset: a thread queued something, or a stop came
std::mutex queueLock;
std::deque<Happening> queue;
std::vector<Child> children;
WorkerId nextId = 1;
volatile LONG stopAsked = 0;
bool stopReported = false;
bool redraw = false;
int lastColumns = 0;

void Queue(Happening h) {
  {
    std::lock_guard<std::mutex> hold(queueLock);
    queue.push_back(std::move(h));
  }
  SetEvent(wake);
}

// The console's control handler, on a thread the console starts. Ctrl+C and
// Break: the request only; the supervisor asks every worker to stop. Closing
// the window, logoff and shutdown end this process as soon as this returns
// (and the Job object every worker with it), so it waits a bounded while for
// the supervisor to see every worker stopped and exit: that ends this thread.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      InterlockedExchange(&stopAsked, 1);
      SetEvent(wake);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&stopAsked, 1);
      SetEvent(wake);
      Sleep(kEndGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

struct ReaderStart {
  WorkerId id;
  HANDLE pipe;     // the report pipe's read end: the thread's to close
  HANDLE process;  // a handle of the thread's own, closed by it
};

// Reads a worker's reports until its end of the pipe closes, then waits for
// the worker to end and queues that.
DWORD WINAPI ReadWorker(void* argument) {
  const ReaderStart start = *static_cast<ReaderStart*>(argument);
  delete static_cast<ReaderStart*>(argument);
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(start.pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) Queue({start.id, std::string(buffer, n)});
  CloseHandle(start.pipe);
  WaitForSingleObject(start.process, INFINITE);
  Happening end;
  end.id = start.id;
  end.ended = true;
  if (!GetExitCodeProcess(start.process, &end.exitCode)) end.exitCode = 1;
  CloseHandle(start.process);
  Queue(std::move(end));
  return 0;
}

// One word of a command line, as the C runtime's argv parser reads it back.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay as they are.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  return out + "\"";
}

std::string ErrorText(DWORD code) {
  char text[256] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string out = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out;
}

// "what: the system's words for code". Built by append: GCC 12 warns
// falsely (-Wrestrict) on "text" + std::string.
std::string Failed(const char* what, DWORD code) {
  std::string out = what;
  out.append(": ").append(ErrorText(code));
  return out;
}

Child* FindChild(WorkerId id) {
  for (Child& c : children)
    if (c.id == id) return &c;
  return nullptr;
}

WorkerEnd EndOf(WorkerId id, DWORD exitCode) {
  WorkerEnd end;
  end.id = id;
  if (exitCode == kStatusControlCExit) {
    end.byStopSignal = true;
    end.how = "Ctrl+C";
  } else if (exitCode >= 0xC0000000u) {  // an exception nobody caught, or a status given by a killer
    char how[32];
    std::snprintf(how, sizeof how, "exception 0x%08lX", static_cast<unsigned long>(exitCode));
    end.how = how;
  } else {
    end.code = static_cast<int>(exitCode);
  }
  return end;
}

// --- the listing, on a thread of its own ---

// One listing's answer: a block of its own on the heap, shared by its thread
// and the supervisor and freed by whichever lets go last. A listing given up
// (a driver that hangs) may still run when the program ends: it touches
// nothing but this block and the wake event, which is never closed, so the
// program's own objects can go while it runs.
struct ListingAnswer {
  volatile LONG holders = 2;
  volatile LONG answered = 0;  // set once listed and serials are final
  bool listed = false;
  std::vector<std::string> serials;
};

void LetGo(ListingAnswer* answer) {
  if (InterlockedDecrement(&answer->holders) == 0) delete answer;
}

struct ListingState {
  bool underWay = false;          // started and not finished (nor given up)
  HANDLE thread = nullptr;        // the last listing thread, until it has ended
  ListingAnswer* answer = nullptr;  // while under way
} listing;

DWORD WINAPI ListAdapters(void* argument) {
  auto* answer = static_cast<ListingAnswer*>(argument);
  std::vector<AdapterEntry> entries;
  answer->listed = AdapterListPresent(&entries);
  // An adapter another program holds has no serial number in the device
  // list: it stays in as "", an adapter whose serial cannot be read now.
  for (const AdapterEntry& e : entries) answer->serials.emplace_back(e.serialNumber);
  InterlockedExchange(&answer->answered, 1);
  SetEvent(wake);
  LetGo(answer);
  return 0;
}

// Every reader thread started, until the layer ends.
std::vector<HANDLE> readers;

// Waits for `thread` until `deadline` (GetTickCount64), then closes it.
// True when it had ended.
bool Join(HANDLE thread, ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  const DWORD wait = deadline > now ? static_cast<DWORD>(deadline - now) : 0;
  const bool ended = WaitForSingleObject(thread, wait) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

}  // namespace

std::string ProcessLayerStart() {
  std::vector<char> path(32768);
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return "cannot find this program's own file to start the workers";
  self.assign(path.data(), n);
  wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return Failed("cannot make an event", GetLastError());
  job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr &&
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    job = nullptr;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  return "";
}

bool RedrawInPlace() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  redraw = StdoutIsTerminal() && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
  lastColumns = redraw ? TerminalColumns() : 0;
  return redraw;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Through the console's own calls rather than virtual-terminal sequences:
// every Windows console has them (the sequences need Windows 10, and Wine's
// console, which accepts the mode, prints them as text).
void RedrawTable(const std::vector<std::string>& above, const std::vector<std::string>& table, int drawnBefore,
                 bool afresh) {
  std::fflush(stdout);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(out, &info)) {
    COORD at = {0, static_cast<SHORT>(drawnBefore < info.dwCursorPosition.Y ? info.dwCursorPosition.Y - drawnBefore : 0)};
    if (afresh) {
      // The window cleared, the table at its top.
      at.Y = info.srWindow.Top;
      const DWORD cells = static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1) * info.dwSize.X;
      DWORD done = 0;
      FillConsoleOutputCharacterA(out, ' ', cells, at, &done);
      FillConsoleOutputAttribute(out, info.wAttributes, cells, at, &done);
    }
    SetConsoleCursorPosition(out, at);
  }
  // Each line blank to the window's last column but one: what it is drawn
  // over goes, and the cursor never wraps by itself.
  const int columns = TerminalColumns();
  const size_t width = columns > 1 ? static_cast<size_t>(columns) - 1 : 0;
  std::string text;
  for (const std::vector<std::string>* lines : {&above, &table})
    for (const std::string& line : *lines) {
      text += line;
      if (line.size() < width) text.append(width - line.size(), ' ');
      text += '\n';
    }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

WorkerId StartWorker(const std::vector<std::string>& words, std::string* error) {
  const WorkerId id = nextId++;
  std::string command = Quoted(self);
  for (const std::string& word : words) command.append(" ").append(Quoted(word));

  // Its stop event, by a name that its host finds in the environment.
  const std::string eventName =
      "Local\\lormix-stop-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(id);
  const HANDLE stopEvent = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  if (stopEvent == nullptr) {
    *error = Failed("cannot make its stop event", GetLastError());
    return kNoWorker;
  }
  ResetEvent(stopEvent);  // a name left set by a process gone before (its pid reused)
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    *error = Failed("cannot make its report pipe", GetLastError());
    CloseHandle(stopEvent);
    return kNoWorker;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     0, nullptr);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process = {};
  // The supervisor starts workers from this thread only, one at a time, so
  // the only inheritable handles while it does are this worker's.
  SetEnvironmentVariableA(kWorkerStopEventVariable, eventName.c_str());
  std::fflush(nullptr);
  const BOOL started = CreateProcessA(self.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD startError = GetLastError();
  SetEnvironmentVariableA(kWorkerStopEventVariable, nullptr);
  CloseHandle(writeEnd);
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
  if (!started) {
    *error = ErrorText(startError);
    CloseHandle(readEnd);
    CloseHandle(stopEvent);
    return kNoWorker;
  }
  if (job == nullptr || !AssignProcessToJobObject(job, process.hProcess)) {
    if (!jobFailed) {
      jobFailed = true;
      std::string why = job == nullptr ? "no Job object" : ErrorText(GetLastError());
      Queue({id, "lormix: the workers are not tied to the supervisor (" + why +
                     "): if it is killed, end them in the Task Manager\n"});
    }
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  HANDLE readerProcess = nullptr;
  DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &readerProcess, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  const HANDLE reader = CreateThread(nullptr, 64 * 1024, ReadWorker, new ReaderStart{id, readEnd, readerProcess},
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (reader == nullptr) {
    // Without its reader the worker cannot be followed: it is ended at once.
    *error = Failed("cannot start its reader", GetLastError());
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(readerProcess);
    CloseHandle(readEnd);
    CloseHandle(stopEvent);
    return kNoWorker;
  }
  // Those of workers gone before are closed here: a long run keeps no handle per restart.
  for (auto it = readers.begin(); it != readers.end();) {
    if (WaitForSingleObject(*it, 0) != WAIT_OBJECT_0) {
      ++it;
      continue;
    }
    CloseHandle(*it);
    it = readers.erase(it);
  }
  readers.push_back(reader);
  children.push_back(Child{id, process.hProcess, stopEvent});
  return id;
}

void AskWorkerToStop(WorkerId id) {
  if (Child* c = FindChild(id)) SetEvent(c->stopEvent);
}

void WaitForEvents(int timeoutMs, LayerEvents* events) {
  bool empty;
  {
    std::lock_guard<std::mutex> hold(queueLock);
    empty = queue.empty() && !(listing.underWay && listing.answer->answered);
  }
  if (empty && !(stopAsked && !stopReported)) WaitForSingleObject(wake, timeoutMs < 0 ? 0 : timeoutMs);
  std::deque<Happening> got;
  {
    std::lock_guard<std::mutex> hold(queueLock);
    got.swap(queue);
  }
  for (Happening& h : got) {
    if (!h.ended) {
      events->reports.emplace_back(h.id, std::move(h.bytes));
      continue;
    }
    events->ended.push_back(EndOf(h.id, h.exitCode));
    if (Child* c = FindChild(h.id)) {
      CloseHandle(c->process);
      CloseHandle(c->stopEvent);
      children.erase(children.begin() + (c - children.data()));
    }
  }
  if (stopAsked && !stopReported) {
    stopReported = true;
    events->stop = true;
  }
  if (redraw) {
    const int columns = TerminalColumns();
    if (columns != lastColumns) events->resized = true;
    lastColumns = columns;
  }
}

bool StartListing() {
  if (listing.underWay) return true;
  if (listing.thread != nullptr) {
    // The last one was given up: no second one beside it.
    if (WaitForSingleObject(listing.thread, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(listing.thread);
    listing.thread = nullptr;
  }
  auto* answer = new ListingAnswer;
  listing.thread = CreateThread(nullptr, 0, ListAdapters, answer, 0, nullptr);
  if (listing.thread == nullptr) {
    delete answer;
    return false;
  }
  listing.answer = answer;
  listing.underWay = true;
  return true;
}

bool ListingUnderWay() { return listing.underWay; }

ListResult FinishListing(bool giveUp, AdapterSurvey* survey) {
  if (!listing.underWay) return ListResult::kFailed;
  ListingAnswer* answer = listing.answer;
  const bool answered = answer->answered != 0;
  if (!answered && !giveUp) return ListResult::kPending;
  // Given up: left to end by itself (StartListing waits for that).
  listing.underWay = false;
  listing.answer = nullptr;
  const bool listed = answered && answer->listed;
  if (listed) survey->serials = answer->serials;
  LetGo(answer);
  return listed ? ListResult::kListed : ListResult::kFailed;
}

void ProcessLayerEnd() {
  // The reader threads end as soon as their worker has (all have by now),
  // the listing within milliseconds unless its driver hangs: none of them
  // may still run while the program's objects are destroyed on its way out.
  const ULONGLONG deadline = GetTickCount64() + kEndJoinMs;
  for (const HANDLE reader : readers) Join(reader, deadline);
  readers.clear();
  if (listing.underWay) {
    ListingAnswer* answer = listing.answer;
    listing.underWay = false;
    listing.answer = nullptr;
    LetGo(answer);
  }
  if (listing.thread != nullptr) Join(listing.thread, deadline);
  listing.thread = nullptr;
}
