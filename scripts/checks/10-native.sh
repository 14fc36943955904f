#!/usr/bin/env bash
# Native build (GCC) and the whole unit and scenario suite on the virtual clock.
# ci: native packages
set -euo pipefail
# First, in a second: no include runs up the layer order of README.md's layout.
python3 scripts/include-layers.py
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
ctest --preset native -j "$(nproc)" --timeout 300
# The benchmark prints figures; here it only has to complete its updates.
./build/native/tests/bench/lormix_bench
./build/native/tests/bench/lormix_layer_bench
