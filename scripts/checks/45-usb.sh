#!/usr/bin/env bash
# The Linux adapter binding through the real USB stack: Debian's libftdi1 and
# libusb drive FT232R adapters emulated at the kernel's USB device-file
# interface (umockdev, tests/usb/), with the simulated line and TQ410 behind
# them on the real clock. Binding tests, then the lormix command's scenarios
# (update, bridge, no adapter, --adapter, unplugged and interrupted mid-image,
# --once exit codes), side by side as they mostly wait on the line, all of
# them beside one busy loop per core at their own priority
# (tests/usb/cpu_hog.sh): the emulation runs above that priority, so only the
# host side is starved, and every case checks that no emulated chip dropped
# a received byte (overrun=0). Then the Linux path's benchmark on an idle
# machine (a whole update, wall time against the line's floor, the CPU of the
# host side and of one `lormix update --once`). The tests run under
# umockdev's preload library, so they are built
# only for this stage (LORMIX_USB_TESTS) and switched off again afterwards:
# the native suite of stage 10 stays on the virtual clock. Case outputs land
# in build/native/usb-cases/.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=build/native
source scripts/stage-common.sh

trap 'cmake --preset native -DLORMIX_USB_TESTS=OFF >/dev/null' EXIT
cmake --preset native -DLORMIX_USB_TESTS=ON >/dev/null
targets=(lormix_usb_tests lormix-usb-emu lormix_usb_bench)
# The command exists once the command-line front end is in the tree.
if [ -f cli/CMakeLists.txt ]; then targets+=(lormix); fi
# The update case replays its trace with it.
if [ -f replay/CMakeLists.txt ]; then targets+=(lormix-replay); fi
cmake --build --preset native -j "$(nproc)" --target "${targets[@]}"

bash tests/usb/cpu_hog.sh \
  ctest --test-dir "$tree" -L usb -j "$(nproc)" --timeout 300 --output-on-failure --no-tests=error
campaign_paused "$tree/tests/usb/lormix_usb_bench"
