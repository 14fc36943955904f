#!/usr/bin/env bash
# The Windows program end to end: LORMIX.exe (x86_64) under wine64 on private
# Xvfbs, with the simulated FTD2XX.dll beside it, driven by
# tests/e2e/driver.cpp one case per LORMIX.exe, in two groups side by side.
# Before that: the imports of both builds (only Windows' own DLLs and
# FTD2XX.dll, with the fourteen undecorated FTD2XX names), the simulated DLL's
# exports, and the drawn logo and icon against their generator.
# Screenshots (.png), traces and device reports land in build/e2e/.
set -euo pipefail
export LC_ALL=C  # sort order of the name lists
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/wine-common.sh

for preset in mingw-x86_64 mingw-i686; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done

source scripts/stage-common.sh

# --- imports and exports ------------------------------------------------------
ftd2xx_names="FT_Close FT_ClrDtr FT_GetDeviceInfo FT_GetStatus FT_ListDevices FT_OpenEx FT_Read FT_SetBaudRate FT_SetChars FT_SetDataCharacteristics FT_SetDtr FT_SetFlowControl FT_SetLatencyTimer FT_Write"
allowed_dlls="FTD2XX.DLL GDI32.DLL KERNEL32.DLL MSVCRT.DLL USER32.DLL WINMM.DLL"

for arch in x86_64 i686; do
  dir=build/mingw-$arch
  objdump=$arch-w64-mingw32-objdump
  dump=$($objdump -p "$dir/LORMIX.exe")
  dlls=$(awk '/DLL Name:/ {print toupper($3)}' <<<"$dump" | sort -u | xargs)
  echo "$arch LORMIX.exe imports: $dlls"
  for dll in $dlls; do
    [[ " $allowed_dlls " == *" $dll "* ]] || fail "imports-$arch" "LORMIX.exe ($arch) imports $dll"
  done
  [[ " $dlls " == *" FTD2XX.DLL "* ]] || fail "imports-$arch" "LORMIX.exe ($arch) does not import FTD2XX.dll"
  # The functions taken from FTD2XX.dll: exactly the fourteen, by plain name.
  names=$(awk '/DLL Name:/ {inside = (toupper($3) == "FTD2XX.DLL"); next}
               inside && NF == 0 {inside = 0}
               inside && $1 ~ /^[0-9a-f]+$/ && NF >= 3 {print $3}' <<<"$dump" | sort | xargs)
  echo "$arch FTD2XX.dll functions: $names"
  [ "$names" = "$ftd2xx_names" ] || fail "imports-$arch" "LORMIX.exe ($arch) takes from FTD2XX.dll: $names"
  exports=$($objdump -p "$dir/FTD2XX.dll" | awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort | xargs)
  # and the device list lormix-cli.exe looks up at run time, and the name by
  # which its --simulate knows the library (cli/simulate_dll.cpp)
  want=$(tr ' ' '\n' <<<"$ftd2xx_names FT_CreateDeviceInfoList FT_GetDeviceInfoDetail LormixSimulatedLibrary" | sort | xargs)
  [ "$exports" = "$want" ] || fail "exports-$arch" "the simulated FTD2XX.dll ($arch) exports: $exports"
  sim_dlls=$($objdump -p "$dir/FTD2XX.dll" | awk '/DLL Name:/ {print toupper($3)}' | sort -u | xargs)
  for dll in $sim_dlls; do
    [[ " $allowed_dlls " == *" $dll "* ]] || fail "exports-$arch" "the simulated FTD2XX.dll ($arch) imports $dll"
  done
done

# --- the logo and icon are what their generator draws ---------------------------
mkdir -p build/e2e/art
g++ -std=c++20 -O1 -o build/e2e/art/draw_art tools/draw_art.cpp
build/e2e/art/draw_art build/e2e/art
cmp -s build/e2e/art/logo.bmp res/logo.bmp || fail art "res/logo.bmp differs from what tools/draw_art.cpp draws"
cmp -s build/e2e/art/lormix.ico res/lormix.ico || fail art "res/lormix.ico differs from what tools/draw_art.cpp draws"

# --- end to end under wine64 ----------------------------------------------------
wine_prefix "$root/build/wine-prefix-e2e"
base_prefix=$WINEPREFIX
work=build/e2e
exe=$(winpath build/mingw-x86_64/LORMIX.exe)
driver=build/mingw-x86_64/lormix_driver.exe

# Each case starts its own LORMIX.exe; the longest (two whole updates) takes
# about a minute under Wine, nearly all of it waiting on the line. So the
# cases run in two groups side by side, each group in a Wine prefix and an X
# server of its own: neither sees the other's windows in its screenshots, nor
# its simulated adapter (one set per prefix). A group's prefix is a copy of
# the prepared one, hard links but for the registry files Wine rewrites.
groups=("resources window close-box no-thread close-mid-update replace slow-driver bridge"
        "no-echo noisy slow-boot slow-boot-bridge up-to-date refuse-baud pulled-out")
displays=() xvfbs=()
end_groups() {
  local n
  for n in "${!groups[@]}"; do WINEPREFIX=$base_prefix-$n wineserver -k >/dev/null 2>&1 || true; done
  for XVFB_PID in "${xvfbs[@]}"; do wine_cleanup; done
}
trap end_groups EXIT
# The X servers start one after the other: each takes the first free display.
for n in "${!groups[@]}"; do
  start_xvfb
  displays+=("$DISPLAY")
  xvfbs+=("$XVFB_PID")
  XVFB_PID=
done
echo "Xvfb on ${displays[*]}"

run_group() {
  local n=$1 c rc t
  export WINEPREFIX=$base_prefix-$n DISPLAY=${displays[$n]}
  rm -rf "$WINEPREFIX"
  cp -al "$base_prefix" "$WINEPREFIX"
  rm -f "$WINEPREFIX"/*.reg
  cp "$base_prefix"/*.reg "$WINEPREFIX/"
  for c in ${groups[$n]}; do
    rc=0
    t=$SECONDS
    timeout 240 wine "$driver" "$c" "$exe" "$(winpath "$work")" >"$work/$c.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$c.rc"
    echo "  case $c: exit code $rc in $((SECONDS - t)) s"
  done
  wineserver -k >/dev/null 2>&1 || true
}
mkdir -p "$work"
runs=()
for n in "${!groups[@]}"; do
  run_group "$n" &
  runs+=($!)
done
wait "${runs[@]}"  # not the X servers, also children of this shell
for c in ${groups[*]}; do
  rc=$(cat "$work/$c.rc" 2>/dev/null || echo none)
  if [ "$rc" != 0 ]; then
    fail "$c" "exit code $rc"
    for f in "$work/$c.log" "$work/$c.trace.txt" "$work/$c.result.txt"; do
      [ -f "$f" ] && { echo "--- tail of $f"; tail -n 25 "$f"; }
    done
  fi
done
for shot in "$work"/*.bmp; do
  [ -e "$shot" ] || continue
  convert "$shot" "${shot%.bmp}.png" && rm -f "$shot"
done
echo "screenshots: $(ls "$work"/*.png 2>/dev/null | xargs -n1 basename | xargs)"

stage_end "Windows program"
