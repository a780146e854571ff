#!/usr/bin/env bash
# Builds the Pontel fuzzers (clang, libFuzzer, address and undefined-behaviour sanitizers) into
# build/fuzz and gives each a short bounded run over its seed corpus. Exits non-zero when a fuzzer
# finds a crash; the reproducer is left in build/fuzz/findings/<fuzzer>/.
#   FUZZ_SECONDS  seconds per fuzzer (default 20)
#   FUZZ_JOBS     fuzzers at a time, one core each (default: the number of cores)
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

# Each fuzzer runs on one core: as many run at once as there are cores (FUZZ_JOBS), each for its
# full time, and their reports follow in order.
run_fuzzer() {
  local name=$1 binary="$tree/tests/p2p/p2p_${1}_fuzzer" work="$tree/corpus/$1"
  local findings="$tree/findings/$1" log="$tree/p2p_${1}_fuzzer.log"
  mkdir -p "$work" "$findings"
  # New inputs go to the work corpus; the seeds in the source tree stay as they are.
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$binary" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work" "$root/tests/p2p/fuzz/corpus/$name" 2>"$log"; then
    {
      echo "p2p_${name}_fuzzer found a crash; see $log and $findings"
      tail -40 "$log"
    } >"$tree/p2p_${name}_fuzzer.report"
    return 1
  fi
  grep -E "stat::number_of_executed_units|Done" "$log" | tail -2 >"$tree/p2p_${name}_fuzzer.report"
}
jobs=${FUZZ_JOBS:-$(nproc)}
pids=()
for name in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$tree/p2p_${name}_fuzzer.report"
  run_fuzzer "$name" &
  pids+=($!)
done
status=0
for i in "${!fuzzers[@]}"; do
  name=${fuzzers[$i]}
  wait "${pids[$i]}" || status=1
  echo "== p2p_${name}_fuzzer: ${seconds}s"
  cat "$tree/p2p_${name}_fuzzer.report"
done
exit $status
