#!/usr/bin/env bash
# Short smoke test of the release package in dist/ (made by scripts/package.sh), run by the test
# command once the test trees are built (CTest tests release_smoke and release_smoke_pontel):
#   - the release binaries name no test variable (VELMORA_*);
#   - the Pontel SDK example builds against the SDK alone (CMake package, pkg-config, MinGW import
#     library) and runs; the import library for Microsoft's toolchain names every export;
#   - the packaged velupdater.exe under Wine: mode 0 start and close, a hand-over to a running
#     updater (tests/release/release_smoke.cpp);
#   - two connections of the packaged Pontel linking on loopback.
#
#   smoke-release.sh [PART...]   parts: "package" (the first three) and "pontel" (the last);
#                                default both. Each part works in build/release-smoke/PART.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist="$root/dist"
parts=" ${*:-package pontel} "
[ -f "$dist/CONTENTS.txt" ] || { echo "[smoke] no package: run scripts/package.sh first" >&2; exit 1; }
status=0
ok() { echo "[smoke] ok: $*"; }
fail() { echo "[smoke] FAILED: $*" >&2; status=1; }
# Starts part $1: true when it was asked for; its folder is $work, emptied.
part() {
  [[ "$parts" == *" $1 "* ]] || return 1
  work="$root/build/release-smoke/$1"
  rm -rf "$work" && mkdir -p "$work"
}

if part package; then
  # ---- no test hooks in what ships ----------------------------------------------------------
  # Test variables are named VELMORA_* (the time seam's VELMORA_TIME_DIVISOR and the like); the
  # release binaries hold no such name, neither as 8-bit nor as UTF-16 text.
  for f in velupdater.exe Pontel.dll sdk/linux/lib/libpontel.so; do
    names=$({ strings -a "$dist/$f"; strings -a -el "$dist/$f"; } | grep -o 'VELMORA_[A-Z_]*' | sort -u | tr '\n' ' ' || true)
    if [ -n "$names" ]; then fail "$f names test variables: $names"; else ok "$f reads no test variable"; fi
  done

  # ---- the SDK example against the SDK alone --------------------------------------------------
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

  # ---- the packaged updater under Wine --------------------------------------------------------
  if VELMORA_RELEASE_DIR="$dist" "$root/scripts/wine-run" "$root/build/win/tests/release/release_smoke.exe" \
       >"$work/updater.log" 2>&1; then
    ok "velupdater.exe: mode 0 start and close, hand-over to a running updater"
  else
    fail "velupdater.exe; see $work/updater.log"
    tail -n 30 "$work/updater.log" >&2
  fi
fi

# ---- two packaged Pontel connections on loopback -----------------------------------------------
# A Windows peer (p2pcaller.exe of the test tree loading the packaged Pontel.dll under Wine) and a
# native peer (p2pcaller loading the packaged libpontel.so) run the whole calling order against
# each other with the reference STUN and credential servers: discovery, link tests, the active
# channel, a burst of packets both ways. Wine binds only 127.0.0.1, which the Windows peer takes;
# the servers and the native peer use loopback addresses of this run's own.
pontel_smoke() {
  local servers="$root/build/native/tools/servers" native_caller="$root/build/native/tools/p2pcaller/p2pcaller"
  local win_caller="$root/build/win/tools/p2pcaller/p2pcaller.exe" dir="$work/pontel"
  local prefix="127.$((1 + $$ % 250)).$((1 + ($$ / 250) % 250))." pids=() status=0 side
  for f in "$servers/stun_server" "$servers/credential_server" "$native_caller" "$win_caller"; do
    [ -x "$f" ] || { echo "[smoke] missing $f (build the test trees first)" >&2; return 1; }
  done
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=pontel-smoke -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  "$servers/stun_server" --primary "${prefix}1:3478" --alternate "${prefix}2:3479" >"$dir/stun.log" 2>&1 &
  pids+=($!)
  "$servers/credential_server" --listen "${prefix}1:3443" --cert "$dir/cert.pem" \
    --key "$dir/key.pem" >"$dir/credential.log" 2>&1 &
  pids+=($!)
  for log in "$dir/stun.log" "$dir/credential.log"; do
    for _ in $(seq 1 200); do grep -q ready "$log" 2>/dev/null && break; sleep 0.05; done
  done
  touch "$dir/a.out" "$dir/b.out"
  local common=(--peer --stun "${prefix}1:3478" --credential "${prefix}1:3443" --media 2 --ft 2
    --timeout-ms 90000)
  "$native_caller" "${common[@]}" --role 0 --local "${prefix}3" --inbox "$dir/b.out" \
    --outbox "$dir/a.out" --library "$dist/sdk/linux/lib/libpontel.so" >"$dir/native.log" 2>&1 &
  local native_pid=$!
  "$root/scripts/wine-run" "$win_caller" "${common[@]}" --role 1 --local 127.0.0.1 \
    --inbox "$(winepath -w "$dir/a.out")" --outbox "$(winepath -w "$dir/b.out")" \
    --library "$(winepath -w "$dist/Pontel.dll")" >"$dir/windows.log" 2>&1 &
  local win_pid=$!
  wait "$native_pid" || status=1
  wait "$win_pid" || status=1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for side in a b; do
    grep -q '^active ' "$dir/$side.out" && grep -q '^complete' "$dir/$side.out" || status=1
  done
  return $status
}
if part pontel; then
  if pontel_smoke; then
    ok "packaged Pontel.dll (Wine) and libpontel.so linked on loopback: $(grep -m1 '^active ' "$work/pontel/b.out" | grep -o 'type=[a-z_]*')"
  else
    fail "two packaged Pontel connections on loopback; see $work/pontel/"
  fi
fi
exit $status
