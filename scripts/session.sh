# Sourced by the test and demo scripts: the Wine desktops for the whole run (scripts/desktops.sh),
# each with one display and one wineserver, all ended when the run ends (so nothing is left behind
# holding the terminal), and the build of the two trees they share.
#
# session_start [DESKTOPS [later]]: desktops 1 to DESKTOPS (default 1); desktop 1's prefix and
# display are this shell's WINEPREFIX and DISPLAY (a DISPLAY already set is kept for it). The
# desktops' Wine servers and services are up when it returns; with "later" they start in the
# background (while the caller builds), and session_ready waits for them.
session_start() {
  local root id count=${1:-1} display state
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  source "$root/scripts/desktops.sh"
  export WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  SESSION_ROOT=$root
  SESSION_DESKTOPS=$count
  SESSION_STARTED_XVFB=()
  SESSION_WARMING=()
  for id in $(seq 1 "$count"); do
    if [ "$id" = 1 ] && [ -n "${DISPLAY:-}" ]; then
      display=$DISPLAY
    else
      state=$(desktop_display_state "$root" "$id")
      if ! { [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; }; then
        SESSION_STARTED_XVFB+=("$state")
      fi
      display=$("$root/scripts/xvfb-display" "$id")
    fi
    [ "$id" = 1 ] && export DISPLAY=$display
    # The desktops' Wine servers and services start now, side by side and detached from our
    # output, rather than inside the first test.
    (
      export WINEPREFIX DISPLAY=$display
      WINEPREFIX=$(desktop_prefix "$root" "$id")
      wineserver -p || true
      timeout 120 wine cmd /c exit || true
    ) >/dev/null 2>&1 </dev/null &
    SESSION_WARMING+=($!)
  done
  export WINEPREFIX
  WINEPREFIX=$(desktop_prefix "$root" 1)
  trap session_end EXIT
  [ "${2:-}" = later ] || session_ready
}

session_ready() {
  local pid
  for pid in "${SESSION_WARMING[@]}"; do wait "$pid" || true; done
  SESSION_WARMING=()
}

session_end() {
  local id state
  [ -n "${SESSION_ROOT:-}" ] || return 0
  # A Wine server still starting now would outlive the -k below.
  session_ready
  for id in $(seq 1 "${SESSION_DESKTOPS:-1}"); do
    WINEPREFIX=$(desktop_prefix "$SESSION_ROOT" "$id") wineserver -k >/dev/null 2>&1 || true
  done
  for state in "${SESSION_STARTED_XVFB[@]}"; do
    if [ -f "$state/pid" ]; then
      kill "$(cat "$state/pid")" 2>/dev/null || true
      rm -f "$state/pid" "$state/display"
    fi
  done
  SESSION_STARTED_XVFB=()
}

# Configures the native tree (build/native) and the Windows tree (build/win), side by side.
configure_trees() {
  local native win status=0
  cmake -S "$SESSION_ROOT" -B "$SESSION_ROOT/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &
  native=$!
  cmake -S "$SESSION_ROOT" -B "$SESSION_ROOT/build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$SESSION_ROOT/cmake/toolchain-mingw-i686.cmake" >/dev/null &
  win=$!
  wait "$native" || status=1
  wait "$win" || status=1
  return $status
}

# Configures and builds both trees.
build_trees() {
  configure_trees
  cmake --build "$SESSION_ROOT/build/native" -j"$(nproc)"
  cmake --build "$SESSION_ROOT/build/win" -j"$(nproc)"
}
