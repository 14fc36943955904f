// The part of the host seam that is the same on every operating system: the
// window's requests go to the terminal (cli/front_end.h). Linked into each
// program beside its platform's clock and sleep (posix_host.cpp,
// windows_host.cpp).
#include "cli/front_end.h"
#include "host/host_services.h"

void HostRequestRepaint(void* window) {
  (void)window;
  EchoStatusLog();
}

int HostAskQuestion(void* owner, const char* text, const char* caption) {
  (void)owner, (void)caption;
  return AskOperator(text);
}

void HostPostCommand(void* window, uint32_t command) {
  (void)window;
  CommandPosted(command);
}
