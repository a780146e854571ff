#!/usr/bin/env bash
# Sets the machine up (idempotent), builds the Windows and the native tree and runs every test:
# native unit tests again under ThreadSanitizer, short fuzzing runs, the release package with a
# smoke test of it (scripts/package.sh, scripts/smoke-release.sh), then one CTest run over both
# trees (the Windows tests under Wine, the native tests directly). Arguments go to that CTest run
# (and skip everything before it but the two test trees).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

source scripts/session.sh
session_start

build_trees
jobs=$(nproc)

status=0
if [ $# -eq 0 ]; then
  # Code shared between threads, once more under ThreadSanitizer.
  tsan_tests=$(cat tests/tsan-tests.txt)
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread >/dev/null
  cmake --build build/tsan -j"$jobs"
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" \
    -R "^($(echo $tsan_tests | tr ' ' '|'))\$" || status=1
  if [ -x scripts/run-fuzzers.sh ]; then
    bash scripts/run-fuzzers.sh || status=1
  fi
  # The release package, and a short smoke test of what it holds.
  if bash scripts/package.sh >build/package.log 2>&1; then
    bash scripts/smoke-release.sh || status=1
  else
    echo "scripts/package.sh failed; see build/package.log" >&2
    tail -n 30 build/package.log >&2
    status=1
  fi
fi

# One CTest run over both trees, so that one summary covers everything.
printf 'subdirs("native" "win")\n' >build/CTestTestfile.cmake
ctest --test-dir build --output-on-failure -j"$jobs" "$@" || status=1
exit $status
