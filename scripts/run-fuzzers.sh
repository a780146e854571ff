#!/usr/bin/env bash
# Builds the Pontel fuzzers (clang, libFuzzer, address and undefined-behaviour sanitizers) into
# build/fuzz and gives each a short bounded run over its seed corpus. Exits non-zero when a fuzzer
# finds a crash; the reproducer is left in build/fuzz/findings/<fuzzer>/.
#   FUZZ_SECONDS  seconds per fuzzer (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-20}
flags="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S "$root" -B "$tree" -G Ninja -DVELMORA_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fuzzers=(message media file_transfer connection)
targets=()
for name in "${fuzzers[@]}"; do targets+=("p2p_${name}_fuzzer"); done
cmake --build "$tree" -j2 --target "${targets[@]}"

status=0
for name in "${fuzzers[@]}"; do
  binary="$tree/tests/p2p/p2p_${name}_fuzzer"
  work="$tree/corpus/$name"
  findings="$tree/findings/$name"
  mkdir -p "$work" "$findings"
  echo "== p2p_${name}_fuzzer: ${seconds}s"
  # New inputs go to the work corpus; the seeds in the source tree stay as they are.
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$binary" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work" "$root/tests/p2p/fuzz/corpus/$name" 2>"$tree/p2p_${name}_fuzzer.log"; then
    echo "p2p_${name}_fuzzer found a crash; see $tree/p2p_${name}_fuzzer.log and $findings" >&2
    tail -40 "$tree/p2p_${name}_fuzzer.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$tree/p2p_${name}_fuzzer.log" | tail -2
  fi
done
exit $status
