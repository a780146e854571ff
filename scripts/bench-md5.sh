#!/usr/bin/env bash
# Benchmark, not a test: CMD5Checksum::DigestFile (under Wine) beside md5sum on one 256 MiB file,
# and where the time goes: the digest on a memory buffer (no file system), the file read alone
# under Wine in 64 KiB pieces (what DigestFile reads) and in 1 MiB pieces, and md5sum's own read.
# Each figure is the best of RUNS runs (default 3): the machine is shared, the best run is the
# one least disturbed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/build/win/tests/updater/manifest/md5_bench.exe"
[ -f "$bench" ] || { echo "build the Windows tree first (scripts/test.sh)" >&2; exit 1; }
runs=${RUNS:-3}
mib=256
file=$(mktemp /tmp/velmora-md5-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # every run reads from the page cache
winfile=$(winepath -w "$file" 2>/dev/null || echo "Z:${file//\//\\}")
wine_bench() { "$root/scripts/wine-run" "$bench" "$@" | tr -d '\r'; }
best() { sort -g | head -n 1; }
seconds_of() {  # command... -> wall seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

ref=$(md5sum "$file" | cut -d' ' -f1)
ref_s=$(for _ in $(seq "$runs"); do seconds_of md5sum "$file"; done | best)
cat_s=$(for _ in $(seq "$runs"); do seconds_of dd if="$file" of=/dev/null bs=64k status=none; done | best)
ours_s=$(for _ in $(seq "$runs"); do
  read -r ours s < <(wine_bench "$winfile")
  [ "$ours" = "$ref" ] || { echo "digest mismatch: $ours vs $ref" >&2; exit 1; }
  echo "$s"
done | best)
memory_s=$(for _ in $(seq "$runs"); do wine_bench --memory $mib | cut -d' ' -f2; done | best)
read64_s=$(for _ in $(seq "$runs"); do wine_bench --read "$winfile" 64 | cut -d' ' -f2; done | best)
read1m_s=$(for _ in $(seq "$runs"); do wine_bench --read "$winfile" 1024 | cut -d' ' -f2; done | best)

rate() { echo "$mib / $1" | bc -l; }
printf 'md5sum:                          %.3f s  (%4.0f MiB/s)\n' "$ref_s" "$(rate "$ref_s")"
printf 'CMD5Checksum::DigestFile (Wine): %.3f s  (%4.0f MiB/s)\n' "$ours_s" "$(rate "$ours_s")"
printf '  digest of a memory buffer:     %.3f s  (%4.0f MiB/s)\n' "$memory_s" "$(rate "$memory_s")"
printf '  Wine file read, 64 KiB pieces: %.3f s  (%4.0f MiB/s)\n' "$read64_s" "$(rate "$read64_s")"
printf '  Wine file read, 1 MiB pieces:  %.3f s  (%4.0f MiB/s)\n' "$read1m_s" "$(rate "$read1m_s")"
printf '  Linux read (dd, 64 KiB):       %.3f s  (%4.0f MiB/s)\n' "$cat_s" "$(rate "$cat_s")"
printf 'ratio %.2f\n' "$(echo "$ours_s / $ref_s" | bc -l)"
