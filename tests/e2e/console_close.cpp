// lormix-console-close: plays the console host closing a program's window.
// Starts COMMAND, waits until FILE holds TEXT (the run has got that far),
// then delivers CTRL_CLOSE_EVENT as Windows does: a thread started in the
// program at kernel32's CtrlRoutine. Like the console host, it ends the
// program (TerminateProcess) as soon as the handler returns, or after 5 s. A
// program that exits while its handler waits ends that thread itself, with
// its own exit code rather than CtrlRoutine's return: it is let finish.
//
//   lormix-console-close FILE TEXT COMMAND [ARGS...]
//
// Exit code: COMMAND's own (Windows' "killed" code 0xC000013A when it was
// ended here); 125 when it could not be started or FILE never held TEXT.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kHostPatienceMs = 5000;   // the console host's for a close
constexpr DWORD kTextPatienceMs = 120000;
constexpr UINT kKilled = 0xC000013A;      // STATUS_CONTROL_C_EXIT

bool FileHolds(const char* path, const char* text) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::string content;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, n);
  std::fclose(f);
  return content.find(text) != std::string::npos;
}

BOOL WINAPI Handled(DWORD) { return TRUE; }

// What CtrlRoutine returns once a handler has taken the event: asked here,
// on this process's own handler.
DWORD HandledReturn(LPTHREAD_START_ROUTINE routine) {
  SetConsoleCtrlHandler(Handled, TRUE);
  const DWORD value = routine(reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_BREAK_EVENT)));
  SetConsoleCtrlHandler(Handled, FALSE);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lormix-console-close FILE TEXT COMMAND [ARGS...]\n");
    return 125;
  }
  std::string command;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) command += ' ';
    command += std::string("\"") + argv[i] + "\"";
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "lormix-console-close: cannot start %s (error %lu)\n", argv[3], GetLastError());
    return 125;
  }
  const DWORD started = GetTickCount();
  while (!FileHolds(argv[1], argv[2])) {
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0 || GetTickCount() - started > kTextPatienceMs) {
      std::fprintf(stderr, "lormix-console-close: %s never held \"%s\"\n", argv[1], argv[2]);
      TerminateProcess(process.hProcess, kKilled);
      return 125;
    }
  }
  auto* routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) {
    std::fprintf(stderr, "lormix-console-close: kernel32 has no CtrlRoutine\n");
    TerminateProcess(process.hProcess, kKilled);
    return 125;
  }
  const DWORD handled = HandledReturn(routine);
  HANDLE thread = CreateRemoteThread(process.hProcess, nullptr, 0, routine,
                                     reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_CLOSE_EVENT)), 0, nullptr);
  if (thread == nullptr) {
    std::fprintf(stderr, "lormix-console-close: cannot deliver the close (error %lu)\n", GetLastError());
    TerminateProcess(process.hProcess, kKilled);
    return 125;
  }
  std::fprintf(stderr, "lormix-console-close: CTRL_CLOSE_EVENT delivered\n");
  // The handler has returned (or run out of time): the host ends the program.
  HANDLE both[] = {thread, process.hProcess};
  const DWORD since = GetTickCount();
  if (WaitForMultipleObjects(2, both, FALSE, kHostPatienceMs) == WAIT_OBJECT_0) {
    DWORD threadCode = 0;
    GetExitCodeThread(thread, &threadCode);
    if (threadCode == handled) {
      std::fprintf(stderr, "lormix-console-close: the handler returned; ending the program\n");
    } else {
      std::fprintf(stderr, "lormix-console-close: the program is exiting (%lu)\n", threadCode);
      const DWORD spent = GetTickCount() - since;
      WaitForSingleObject(process.hProcess, spent < kHostPatienceMs ? kHostPatienceMs - spent : 0);
    }
  }
  TerminateProcess(process.hProcess, kKilled);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
