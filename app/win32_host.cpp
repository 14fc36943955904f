// Binds the host seam to Windows.
#include <windows.h>

#include "host/host_services.h"

uint32_t HostTickCount() { return GetTickCount(); }

// 1 ms means 1 ms only while the timer resolution is raised; the worker
// thread's wrapper (app/main_window.cpp) raises it for as long as it runs.
void HostSleep(uint32_t milliseconds) { Sleep(milliseconds); }

void HostRequestRepaint(void* window) { InvalidateRect(static_cast<HWND>(window), nullptr, TRUE); }

int HostAskQuestion(void* owner, const char* text, const char* caption) {
  return MessageBoxA(static_cast<HWND>(owner), text, caption,
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
}

// A full message queue refuses the post; the worker has returned by then, so
// a lost Exit would leave a window with nothing behind it. Retry while the
// window exists.
void HostPostCommand(void* window, uint32_t command) {
  const HWND target = static_cast<HWND>(window);
  while (!PostMessageA(target, WM_COMMAND, command, 0) && IsWindow(target)) Sleep(10);
}
