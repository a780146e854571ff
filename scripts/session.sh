# Sourced by the test and demo scripts: one display and one wineserver for the whole run, both
# ended when the run ends (so nothing is left behind holding the terminal), and the build of the
# two trees they share.
session_start() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export WINEPREFIX="$root/.cache/wineprefix" WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  local had_xvfb=0
  if [ -f "$root/.cache/xvfb/pid" ] && kill -0 "$(cat "$root/.cache/xvfb/pid")" 2>/dev/null; then
    had_xvfb=1
  fi
  if [ -z "${DISPLAY:-}" ]; then
    DISPLAY=$("$root/scripts/xvfb-display")
    export DISPLAY
  fi
  wineserver -p >/dev/null 2>&1 </dev/null || true
  # Start Wine's services now, detached from our output, rather than inside the first test.
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  SESSION_ROOT=$root
  SESSION_HAD_XVFB=$had_xvfb
  trap session_end EXIT
}

session_end() {
  wineserver -k >/dev/null 2>&1 || true
  if [ "${SESSION_HAD_XVFB:-1}" = 0 ] && [ -f "$SESSION_ROOT/.cache/xvfb/pid" ]; then
    kill "$(cat "$SESSION_ROOT/.cache/xvfb/pid")" 2>/dev/null || true
    rm -f "$SESSION_ROOT/.cache/xvfb/pid" "$SESSION_ROOT/.cache/xvfb/display"
  fi
}

# Configures and builds the native tree (build/native) and the Windows tree (build/win).
build_trees() {
  local jobs
  jobs=$(nproc)
  cmake -S "$SESSION_ROOT" -B "$SESSION_ROOT/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$SESSION_ROOT/build/native" -j"$jobs"
  cmake -S "$SESSION_ROOT" -B "$SESSION_ROOT/build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$SESSION_ROOT/cmake/toolchain-mingw-i686.cmake" >/dev/null
  cmake --build "$SESSION_ROOT/build/win" -j"$jobs"
}
