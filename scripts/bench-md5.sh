#!/usr/bin/env bash
# Benchmark, not a test: CMD5Checksum::DigestFile (under Wine) beside md5sum on one 256 MiB file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/build/win/tests/updater/manifest/md5_bench.exe"
[ -f "$bench" ] || { echo "build the Windows tree first (scripts/test.sh)" >&2; exit 1; }
file=$(mktemp /tmp/velmora-md5-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # both runs read from the page cache
start=$(date +%s.%N)
ref=$(md5sum "$file" | cut -d' ' -f1)
end=$(date +%s.%N)
ref_s=$(echo "$end - $start" | bc -l)
read -r ours ours_s < <("$root/scripts/wine-run" "$bench" "$(winepath -w "$file" 2>/dev/null || echo "Z:${file//\//\\}")" | tr -d '\r')
[ "$ours" = "$ref" ] || { echo "digest mismatch: $ours vs $ref" >&2; exit 1; }
printf 'md5sum: %.3f s   CMD5Checksum: %.3f s   ratio %.2f\n' "$ref_s" "$ours_s" "$(echo "$ours_s / $ref_s" | bc -l)"
