#!/usr/bin/env bash
# Pontel demo, two peers: two p2pcaller processes (each loads libpontel.so as the main client
# loads Pontel.dll) run the whole calling order against each other: discovery, connection, local
# and gathered candidates, link tests, the active channel, then a burst of media and
# file-transfer packets and a file sent as file-transfer packets, with its throughput.
# The peers' signalling is a pair of files: each reads the "signal" lines the other writes.
#
#   scripts/demo/p2p-peers-demo.sh    as root: each peer behind its own NAT in network
#                                     namespaces, once port-restricted (a direct path through the
#                                     NATs) and once symmetric (through the relay server);
#                                     otherwise both peers on loopback
# Environment: BUILD (native build folder, default build/p2p-native, built when missing);
# VELMORA_TIME_DIVISOR (default 10); DEMO_FILE_BYTES (size of the file sent, default 4 MiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/p2p-native}
export VELMORA_TIME_DIVISOR=${VELMORA_TIME_DIVISOR:-10}
file_bytes=${DEMO_FILE_BYTES:-4194304}
natlab="$root/tests/p2p/nat/natlab.sh"

if [ ! -x "$build/tools/p2pcaller/p2pcaller" ] || [ ! -x "$build/tools/servers/relay_server" ]; then
  echo "== building the native tree in $build"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j2 --target Pontel stun_server credential_server relay_server p2pcaller >/dev/null
fi
bin="$build/tools/servers"
caller="$build/tools/p2pcaller/p2pcaller"

work=$(mktemp -d /tmp/pontel-peers-demo-XXXXXX)
pids=()
lab=""
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -n "$lab" ]; then "$natlab" down "$lab"; fi
  lab=""
}
trap 'cleanup; rm -rf "$work"' EXIT INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=pontel-demo -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
head -c "$file_bytes" /dev/urandom >"$work/file.bin"

wait_ready() {
  for _ in $(seq 1 100); do
    grep -q ready "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start: $(cat "$1")" >&2
  return 1
}

# run TITLE KIND_A KIND_B: one session; KIND "" runs on loopback. The peers' whole event logs
# and the relay's log are kept in VELMORA_DEMO_OUT (when set) as p2p-peers-KIND_A-{a,b,relay}.log.
run() {
  local title=$1 kind_a=$2 kind_b=$3 stun=127.0.0.1 alternate=127.0.0.2 relay=127.0.0.1
  local local_a=127.0.0.1 local_b=127.0.0.3 server_ns=() ns_a=() ns_b=()
  echo "== $title"
  rm -f "$work"/*.out "$work"/*.log "$work/received.bin"
  if [ -n "$kind_a" ]; then
    lab="ppdemo-$$"
    "$natlab" up-pair "$lab" "$kind_a" "$kind_b"
    stun=203.0.113.10 alternate=203.0.113.11 relay=203.0.113.12 local_a=192.0.2.2 local_b=192.0.2.66
    server_ns=(ip netns exec "$lab-pub") ns_a=(ip netns exec "$lab-a") ns_b=(ip netns exec "$lab-b")
    echo "   peer a $local_a behind a '$kind_a' router (203.0.113.1), peer b $local_b behind a" \
      "'$kind_b' router (203.0.113.2); servers on 203.0.113.10-12"
  fi
  "${server_ns[@]}" "$bin/stun_server" --primary "$stun:3478" --alternate "$alternate:3479" \
    >"$work/stun.log" 2>&1 &
  pids+=($!)
  "${server_ns[@]}" "$bin/credential_server" --listen "$stun:3443" --cert "$work/cert.pem" \
    --key "$work/key.pem" >"$work/credential.log" 2>&1 &
  pids+=($!)
  "${server_ns[@]}" "$bin/relay_server" --listen "$relay:3480" --cert "$work/cert.pem" \
    --key "$work/key.pem" >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_ready "$work/stun.log"
  wait_ready "$work/credential.log"
  wait_ready "$work/relay.log"
  touch "$work/a.out" "$work/b.out"
  local common=(--peer --stun "$stun:3478" --credential "$stun:3443" --relay "$relay:3480"
    --media 4 --ft 3 --raw 1 --timeout-ms 120000)
  local shown='^(nat|gathered|linktest|link|active|file-|complete|nopath|closed)'
  "${ns_a[@]}" "$caller" "${common[@]}" --role 0 --local "$local_a" --inbox "$work/b.out" \
    --outbox "$work/a.out" --send-file "$work/file.bin" 2>&1 |
    grep --line-buffered -E "$shown" | sed -u 's/ user=[0-9a-f]* password=[0-9a-f]*//; s/^/   [a] /' &
  local peer_a=$!
  "${ns_b[@]}" "$caller" "${common[@]}" --role 1 --local "$local_b" --inbox "$work/a.out" \
    --outbox "$work/b.out" --receive-file "$work/received.bin" 2>&1 |
    grep --line-buffered -E "$shown" | sed -u 's/ user=[0-9a-f]* password=[0-9a-f]*//; s/^/   [b] /' &
  local peer_b=$!
  local status=0
  wait "$peer_a" || status=1
  wait "$peer_b" || status=1
  if cmp -s "$work/file.bin" "$work/received.bin"; then
    echo "   file of $file_bytes bytes arrived intact:" \
      "$(grep -o 'mbytes_per_s=[0-9.]*' "$work/b.out" | head -1 | cut -d= -f2) MB/s at the receiver"
  else
    echo "   the file did not arrive intact" >&2
    status=1
  fi
  echo "   relay: $(grep -c '^allocated' "$work/relay.log" || true) allocations," \
    "$(grep -c '^connect' "$work/relay.log" || true) connect requests"
  if [ -n "${VELMORA_DEMO_OUT:-}" ]; then
    mkdir -p "$VELMORA_DEMO_OUT"
    for log in a.out b.out relay.log; do
      cp "$work/$log" "$VELMORA_DEMO_OUT/p2p-peers-${kind_a:-loopback}-${log%.*}.log"
    done
  fi
  cleanup
  return $status
}

status=0
if [ "$(id -u)" -eq 0 ]; then
  run "direct: both peers behind port-restricted cone NATs" portrestricted portrestricted || status=1
  run "through the relay: both peers behind symmetric NATs" symmetric symmetric || status=1
else
  echo "(not root: both peers on loopback; the NAT runs need network namespaces)"
  run "direct on loopback" "" "" || status=1
fi
exit $status
