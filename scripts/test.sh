#!/usr/bin/env bash
# Sets the machine up (idempotent), builds the Windows and the native tree and runs every test:
# native unit tests again under ThreadSanitizer, short fuzzing runs, then one CTest run over both
# trees (the Windows tests under Wine, the native tests directly). Arguments go to that CTest run.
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
fi

# One CTest run over both trees, so that one summary covers everything.
printf 'subdirs("native" "win")\n' >build/CTestTestfile.cmake
ctest --test-dir build --output-on-failure -j"$jobs" "$@" || status=1
exit $status
