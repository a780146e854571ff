#!/usr/bin/env bash
# Benchmark, not a test: Pontel through its exports, native build, in one run (pontel_bench):
# media datagrams per second through P2PA_SendMediaData beside a plain sendto loop, the time from
# P2PA_StartLinkTest to notification 1 on loopback (median of 100), and datagrams per second
# through the reference relay beside straight loopback.
#   scripts/bench-pontel.sh [pontel_bench options, e.g. --seconds 2 --rounds 5]
# Environment: BUILD (native build folder, default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/native}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target pontel_bench relay_server >/dev/null
work=$(mktemp -d /tmp/pontel-bench-XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill -TERM "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=pontel-bench -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$build/tools/servers/relay_server" --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" \
  >"$work/relay.log" 2>&1 &
relay_pid=$!
relay=""
for _ in $(seq 1 100); do
  relay=$(awk '/^ready/ {print $2; exit}' "$work/relay.log")
  [ -n "$relay" ] && break
  sleep 0.05
done
[ -n "$relay" ] || { echo "relay server did not start: $(cat "$work/relay.log")" >&2; exit 1; }
echo "== $(nproc) cores; relay server at $relay"
"$build/tests/p2p/pontel_bench" --relay "$relay" "$@"
