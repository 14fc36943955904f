#!/usr/bin/env bash
# The Linux adapter binding through the real USB stack: Debian's libftdi1 and
# libusb drive FT232R adapters emulated at the kernel's USB device-file
# interface (umockdev, tests/usb/), with the simulated line and TQ410 behind
# them on the real clock. Binding tests, then the lormix command's scenarios
# (update, bridge, no adapter, --adapter, unplugged and interrupted mid-image,
# --once exit codes), side by side as they mostly wait on the line; then the
# Linux path's benchmark line (a whole update, wall time against the line's
# floor). The tests run under umockdev's preload library, so they are built
# only for this stage (LORMIX_USB_TESTS) and switched off again afterwards:
# the native suite of stage 10 stays on the virtual clock. Case outputs land
# in build/native/usb-cases/.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=build/native

trap 'cmake --preset native -DLORMIX_USB_TESTS=OFF >/dev/null' EXIT
cmake --preset native -DLORMIX_USB_TESTS=ON >/dev/null
targets=(lormix_usb_tests lormix-usb-emu lormix_usb_bench)
# The command exists once the command-line front end is in the tree.
if [ -f cli/CMakeLists.txt ]; then targets+=(lormix); fi
cmake --build --preset native -j "$(nproc)" --target "${targets[@]}"

ctest --test-dir "$tree" -L usb -j "$(nproc)" --timeout 300 --output-on-failure --no-tests=error
"$tree/tests/usb/lormix_usb_bench"
