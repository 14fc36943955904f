// Preloaded before umockdev's preload library (RunUnderPreload): gives every
// process's uevent listener a socket of its own, as the kernel's netlink does.
//
// umockdev 0.17 stands a uevent socket in for the netlink one and binds it to
// UMOCKDEV_DIR/event<fd>, unlinking that path first. Processes started at
// once (a supervisor's workers, forked alike) open their listener under the
// same descriptor number, so one process's unlink takes another's socket
// away (it hears no more hotplug events), or lands between the other's
// unlink and bind, whose bind then fails with EADDRINUSE: libusb cannot start
// its hotplug monitor, libusb_init fails, and the process is told that the
// USB stack cannot be asked. Here the path carries the process id too; the
// testbed sends its events to every UMOCKDEV_DIR/event[0-9]* socket.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  const char* dir = getenv("UMOCKDEV_DIR");
  int domain = 0;
  socklen_t size = sizeof domain;
  // A netlink address on what is in fact a local socket: umockdev's stand-in.
  if (address != NULL && address->sa_family == AF_NETLINK && dir != NULL &&
      getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX) {
    struct sockaddr_un local = {.sun_family = AF_UNIX};
    const int n = snprintf(local.sun_path, sizeof local.sun_path, "%s/event%ld-%d", dir, (long)getpid(), fd);
    if (n < 0 || (size_t)n >= sizeof local.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    unlink(local.sun_path);  // a process of this id gone before left it
    // The system call itself: umockdev's bind would choose the path again.
    return (int)syscall(SYS_bind, fd, (const struct sockaddr*)&local, (socklen_t)sizeof local);
  }
  static int (*next)(int, const struct sockaddr*, socklen_t) = NULL;
  if (next == NULL) next = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  return next != NULL ? next(fd, address, length) : (int)syscall(SYS_bind, fd, address, length);
}
