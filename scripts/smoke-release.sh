#!/usr/bin/env bash
# Short smoke test of the release package in dist/ (made by scripts/package.sh), run by the test
# command after the test trees are built and a Wine session is up:
#   - the release binaries carry no test variable;
#   - the Pontel SDK example builds against the SDK alone (CMake package, pkg-config, MinGW import
#     library) and runs; the import library for Microsoft's toolchain names every export;
#   - the packaged velupdater.exe under Wine: mode 0 start and close, a hand-over to a running
#     updater (tests/release/release_smoke.cpp);
#   - two connections of the packaged Pontel linking on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist="$root/dist"
work="$root/build/release-smoke"
[ -f "$dist/CONTENTS.txt" ] || { echo "[smoke] no package: run scripts/package.sh first" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
status=0
ok() { echo "[smoke] ok: $*"; }
fail() { echo "[smoke] FAILED: $*" >&2; status=1; }

# ---- no test hooks in what ships -------------------------------------------------------------
for f in velupdater.exe Pontel.dll sdk/linux/lib/libpontel.so; do
  if grep -aq VELMORA_TIME_DIVISOR "$dist/$f"; then fail "$f reads VELMORA_TIME_DIVISOR"; else ok "$f reads no test variable"; fi
done

# ---- the SDK example against the SDK alone -----------------------------------------------------
sdk="$dist/sdk"
if cmake -S "$sdk/example" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$sdk/linux" >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 &&
   LD_LIBRARY_PATH="$sdk/linux/lib" "$work/cmake/pontel_example" >>"$work/cmake.log" 2>&1; then
  ok "example through find_package(Pontel): $(tail -n 1 "$work/cmake.log")"
else
  fail "example through find_package(Pontel); see $work/cmake.log"
fi
# shellcheck disable=SC2046
if cc -o "$work/pkgconfig_example" "$sdk/example/pontel_example.c" \
     $(PKG_CONFIG_PATH="$sdk/linux/lib/pkgconfig" pkg-config --cflags --libs pontel) >"$work/pkgconfig.log" 2>&1 &&
   LD_LIBRARY_PATH="$sdk/linux/lib" "$work/pkgconfig_example" >>"$work/pkgconfig.log" 2>&1; then
  ok "example through pkg-config"
else
  fail "example through pkg-config; see $work/pkgconfig.log"
fi
mkdir -p "$work/win"
cp "$dist/Pontel.dll" "$work/win/"
if i686-w64-mingw32-gcc -O2 -o "$work/win/pontel_example.exe" "$sdk/example/pontel_example.c" \
     -I"$sdk/include" "$sdk/windows/libpontel.dll.a" >"$work/mingw.log" 2>&1 &&
   "$root/scripts/wine-run" "$work/win/pontel_example.exe" >>"$work/mingw.log" 2>&1; then
  ok "example through the MinGW import library, under Wine"
else
  fail "example through the MinGW import library; see $work/mingw.log"
fi
missing=0
llvm-nm "$sdk/windows/Pontel.lib" >"$work/pontel-lib.symbols" 2>/dev/null || true
while read -r name; do
  grep -qF " __imp__${name}" "$work/pontel-lib.symbols" || { missing=1; echo "[smoke] Pontel.lib lacks $name" >&2; }
done < <(sed -n 's/^  \(P2PA_[A-Za-z]*@[0-9]*\)$/\1/p' "$sdk/windows/Pontel.def")
if [ $missing = 0 ]; then ok "Pontel.lib imports every decorated export"; else fail "Pontel.lib"; fi

# ---- the packaged updater under Wine -----------------------------------------------------------
if VELMORA_RELEASE_DIR="$dist" "$root/scripts/wine-run" "$root/build/win/tests/release/release_smoke.exe" \
     >"$work/updater.log" 2>&1; then
  ok "velupdater.exe: mode 0 start and close, hand-over to a running updater"
else
  fail "velupdater.exe; see $work/updater.log"
  tail -n 30 "$work/updater.log" >&2
fi

# ---- two packaged Pontel connections on loopback -----------------------------------------------
link_tool="$root/build/win/tools/servers/p2pcaller.exe"
if [ -x "$link_tool" ] && "$root/scripts/wine-run" "$link_tool" --help 2>&1 | grep -q -- '--loopback-pair'; then
  mkdir -p "$work/pontel"
  cp "$link_tool" "$dist/Pontel.dll" "$work/pontel/"
  if "$root/scripts/wine-run" "$work/pontel/p2pcaller.exe" --loopback-pair >"$work/pontel.log" 2>&1; then
    ok "two Pontel connections linked on loopback"
  else
    fail "two Pontel connections on loopback; see $work/pontel.log"
  fi
else
  echo "[smoke] skipped: two Pontel connections on loopback (p2pcaller has no --loopback-pair mode yet)"
fi
exit $status
