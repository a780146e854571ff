#!/usr/bin/env bash
# Sets the machine up (idempotent), builds the Windows and the native tree and runs every test:
# the Windows tests under Wine, the native tests directly, then short fuzzing runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

source scripts/session.sh
session_start

jobs=$(nproc)
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j"$jobs"
cmake -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build build/win -j"$jobs"

# One CTest run over both trees, so that one summary covers everything.
printf 'subdirs("native" "win")\n' >build/CTestTestfile.cmake
status=0
ctest --test-dir build --output-on-failure -j"$jobs" "$@" || status=$?

if [ $status -eq 0 ] && [ $# -eq 0 ] && [ -x scripts/run-fuzzers.sh ]; then
  bash scripts/run-fuzzers.sh || status=$?
fi
exit $status
