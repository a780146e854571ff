#!/usr/bin/env bash
# Benchmark, not a test: one 200 MiB file from the update server through DownloadWorker under
# Wine (length and MD5 checked, moved into place), beside curl fetching the same file from the
# same server followed by md5sum on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/build/native/tools/update_server/update_server"
bench="$root/build/win/tests/updater/net/net_download_bench.exe"
[ -x "$server" ] && [ -f "$bench" ] || { echo "build both trees first (scripts/test.sh)" >&2; exit 1; }

dir=$(mktemp -d /tmp/velmora-bench-download-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/root" "$dir/dest"
size=$((200 * 1024 * 1024))
head -c $size /dev/urandom >"$dir/root/big.bin"
md5=$(md5sum "$dir/root/big.bin" | cut -d' ' -f1)
"$server" --root "$dir/root" --listen 127.0.0.1:0 --port-file "$dir/port" >"$dir/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$dir/port")/big.bin"

start=$(date +%s.%N)
curl -s -o "$dir/curl.bin" "$url"
got=$(md5sum "$dir/curl.bin" | cut -d' ' -f1)
end=$(date +%s.%N)
[ "$got" = "$md5" ] || { echo "curl fetched a different file" >&2; exit 1; }
curl_s=$(echo "$end - $start" | bc -l)
rm -f "$dir/curl.bin"

# Wine's start-up is not part of the transfer: the program times from queueing to the final event,
# then times the parts on their own (its further lines).
out=$("$root/scripts/wine-run" "$bench" "$url" "$md5" "$size" "Z:${dir//\//\\}\\dest" | tr -d '\r')
line=$(head -1 <<<"$out")
ms=${line%% ms*}
ours_s=$(echo "$ms / 1000" | bc -l)
cmp -s "$dir/root/big.bin" "$dir/dest/velmora-bench-download.bin" ||
  { echo "DownloadWorker result differs: $line" >&2; exit 1; }
printf 'curl + md5sum: %.3f s   DownloadWorker: %.3f s (%s)   ratio %.2f\n' \
  "$curl_s" "$ours_s" "$line" "$(echo "$ours_s / $curl_s" | bc -l)"
echo "where the worker's time goes:"
tail -n +2 <<<"$out" | sed 's/^/  /'
start=$(date +%s.%N)
curl -s -o /dev/null "$url"
end=$(date +%s.%N)
printf '  curl alone: %.3f s\n' "$(echo "$end - $start" | bc -l)"
