#!/usr/bin/env bash
# Benchmark, not a test: the reference relay under load (relay_bench), in one run: 2,000
# allocations held and refreshed every 10 s as the library refreshes them, the relay's memory per
# allocation, and datagrams per second through 200 forwarding pairs beside a minimal UDP
# forwarder (receive and send, nothing else) fed the same way, with the CPU each used.
#   scripts/bench-relay.sh [relay_bench options, e.g. --allocations 2000 --pairs 200 --seconds 10]
#   scripts/bench-relay.sh --soak 600     # also holds them 10 minutes with paced traffic
# Environment: BUILD (native build folder, default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/native}
cmake --build "$build" -j2 --target relay_bench relay_server >/dev/null
work=$(mktemp -d /tmp/relay-bench-XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill -TERM "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=relay-bench -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$build/tools/servers/relay_server" --listen 127.0.0.1:0 --cert "$work/cert.pem" \
  --key "$work/key.pem" --max-allocations 10000 >"$work/relay.log" 2>&1 &
relay_pid=$!
relay=""
for _ in $(seq 1 100); do
  relay=$(awk '/^ready/ {print $2; exit}' "$work/relay.log")
  [ -n "$relay" ] && break
  sleep 0.05
done
[ -n "$relay" ] || { echo "relay server did not start: $(cat "$work/relay.log")" >&2; exit 1; }
echo "== $(nproc) cores; relay server at $relay (pid $relay_pid, $(ls /proc/$relay_pid/task | wc -l) threads)"
status=0
"$build/tests/tools/servers/relay_bench" --relay "$relay" --relay-pid "$relay_pid" "$@" || status=$?
echo "relay log: $(grep -c '^allocated' "$work/relay.log") allocated, $(grep -c '^refreshed' "$work/relay.log") refreshed, $(grep -c '^expired' "$work/relay.log") expired, $(grep -c 'refused' "$work/relay.log") refused"
exit $status
