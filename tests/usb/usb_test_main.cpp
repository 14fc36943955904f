// GoogleTest's main for tests that drive emulated USB adapters in-process: the
// program re-runs itself under umockdev's preload library first, so libusb's
// view of /sys and /dev is the emulation's.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/usb/usb_ft232r.h"

int main(int argc, char** argv) {
  if (!usbemu::UnderPreload()) {
    usbemu::RunUnderPreload(argv);
    std::perror("cannot run under umockdev's preload library");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
