#!/usr/bin/env bash
# Benchmark, not a test: TLS credential exchanges per second against the reference credential
# server at 50 concurrent clients (credential_bench: each exchange exactly as the library makes
# it), beside a minimal TLS server on the same certificate (a thread per connection, blocking, no
# bounds), in one run; with the latency of one exchange and the threads each server held.
#   scripts/bench-credential.sh [credential_bench options, e.g. --clients 50 --seconds 10]
# Environment: BUILD (native build folder, default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/native}
cmake --build "$build" -j2 --target credential_bench credential_server >/dev/null
work=$(mktemp -d /tmp/credential-bench-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=credential-bench -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build/tools/servers/credential_server" --listen "127.0.0.1:$port" --cert "$work/cert.pem" \
  --key "$work/key.pem" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready' "$work/server.log" && break
  sleep 0.05
done
grep -q '^ready' "$work/server.log" || { echo "credential server did not start: $(cat "$work/server.log")" >&2; exit 1; }
echo "== $(nproc) cores; credential server at 127.0.0.1:$port (pid $server_pid)"
"$build/tests/tools/servers/credential_bench" --server "127.0.0.1:$port" --server-pid "$server_pid" \
  --cert "$work/cert.pem" --key "$work/key.pem" "$@"
echo "server log: $(grep -c 'accepted=1' "$work/server.log") accepted, $(grep -c 'evicted' "$work/server.log") evicted, $(grep -c 'failed\|no request' "$work/server.log") failed"
