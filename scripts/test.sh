#!/usr/bin/env bash
# Sets the machine up (idempotent), builds the native and the Windows tree and runs every test:
# one CTest run over both trees (the Windows tests under Wine on two Wine desktops, the native
# tests directly; the Windows tree builds inside it, beside the first native tests), with the
# release package (scripts/package.sh) and its smoke test (scripts/smoke-release.sh) in it too;
# and beside it, in the background, the threaded native tests again under ThreadSanitizer and
# short fuzzing runs. Arguments go to the CTest run (and skip the background parts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

source scripts/desktops.sh
source scripts/session.sh
session_start "$VELMORA_DESKTOPS" later

jobs=$(nproc)
# The native tree first; the Windows tree (the longer build: a linked program per test) builds
# inside the CTest run below, while the first native tests run.
configure_trees
cmake --build build/native -j"$jobs"
session_ready

# ThreadSanitizer and fuzzing, one after the other; their own output goes to build/background.log,
# shown after the CTest run.
background() {
  local status=0 tsan_tests
  echo "== threaded native tests under ThreadSanitizer (build/tsan)"
  # Code shared between threads, once more under ThreadSanitizer: only these tests are built.
  tsan_tests=$(cat tests/tsan-tests.txt)
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread >/dev/null
  # shellcheck disable=SC2086
  cmake --build build/tsan -j"$jobs" --target $tsan_tests >build/tsan-build.log 2>&1 ||
    { echo "build/tsan failed; see build/tsan-build.log"; tail -n 30 build/tsan-build.log; status=1; }
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" \
    -R "^($(echo $tsan_tests | tr ' ' '|'))\$" || status=1
  echo "== fuzzers (scripts/run-fuzzers.sh)"
  bash scripts/run-fuzzers.sh || status=1
  return $status
}

status=0
background_pid=
end_background() {
  if [ -n "$background_pid" ] && kill -0 "$background_pid" 2>/dev/null; then
    kill -- -"$background_pid" 2>/dev/null || kill "$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
  fi
  session_end
}
if [ $# -eq 0 ]; then
  trap end_background EXIT
  # A process group of its own, so that an interrupted run ends all of it.
  set -m
  background >build/background.log 2>&1 &
  background_pid=$!
  set +m
fi

# One CTest run over both trees, so that one summary covers everything. Most tests spend their
# time waiting (Wine starting processes, namespaces, time-outs), so twice as many run as there are
# cores; what cannot share says so (cmake/Testing.cmake). Each Wine desktop is a resource that
# CTest hands to one desktop test at a time. The build of the Windows tree is the first test, on
# every core; the tests that need it wait for it (fixture velmora_windows_tree).
cat >build/CTestTestfile.cmake <<CTEST
add_test(build_windows_tree "$(command -v cmake)" "--build" "$root/build/win" "-j$jobs")
set_tests_properties(build_windows_tree PROPERTIES FIXTURES_SETUP velmora_windows_tree
  PROCESSORS $jobs COST 100000 TIMEOUT 1800 LABELS build)
# The release package (scripts/package.sh; its build after the Windows tree's rather than beside
# it) and its smoke test in two parts: the packaged updater (and the SDK example) on a desktop of
# its own, packaged Pontel linking on loopback. Both run Pontel under Wine, which binds 127.0.0.1.
add_test(release_package "bash" "$root/scripts/package.sh")
set_tests_properties(release_package PROPERTIES FIXTURES_SETUP velmora_release_package
  FIXTURES_REQUIRED velmora_windows_tree COST 60 TIMEOUT 900 LABELS release)
add_test(release_smoke "bash" "$root/scripts/smoke-release.sh" "package")
set_tests_properties(release_smoke PROPERTIES
  FIXTURES_REQUIRED "velmora_release_package;velmora_windows_tree" RESOURCE_GROUPS "desktops:1"
  ENVIRONMENT "VELMORA_DESKTOP_TEST=1" RESOURCE_LOCK p2p_loopback_probe_range
  COST 10 TIMEOUT 600 LABELS release)
add_test(release_smoke_pontel "bash" "$root/scripts/smoke-release.sh" "pontel")
set_tests_properties(release_smoke_pontel PROPERTIES
  FIXTURES_REQUIRED "velmora_release_package;velmora_windows_tree"
  RESOURCE_LOCK p2p_loopback_probe_range COST 30 TIMEOUT 600 LABELS release)
subdirs("native" "win")
CTEST
desktops=
for id in $(seq 1 "$VELMORA_DESKTOPS"); do desktops+="${desktops:+, }{\"id\": \"$id\", \"slots\": 1}"; done
printf '{"version": {"major": 1, "minor": 0}, "local": [{"desktops": [%s]}]}\n' "$desktops" \
  >build/desktops.json
ctest --test-dir build --output-on-failure -j"$((2 * jobs))" --resource-spec-file "$root/build/desktops.json" \
  "$@" || status=1

if [ -n "$background_pid" ]; then
  background_status=0
  wait "$background_pid" || background_status=$?
  background_pid=
  cat build/background.log
  [ "$background_status" = 0 ] || status=1
fi
exit $status
