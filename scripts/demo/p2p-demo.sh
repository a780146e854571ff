#!/usr/bin/env bash
# Pontel demo: starts the reference STUN and credential servers, runs p2pcaller (which loads
# libpontel.so like the main client loads Pontel.dll), shows notification 0 with the NAT type,
# and stops the servers.
#
#   scripts/demo/p2p-demo.sh              on loopback: this host, on its own address, is "open"
#   scripts/demo/p2p-demo.sh --nat KIND   behind a real NAT in network namespaces (root);
#                                         KIND: open firewall fullcone restricted portrestricted
#                                         symmetric
# Environment: BUILD (native build folder, default build/p2p-native, built when missing);
# VELMORA_TIME_DIVISOR (default 10: a round series takes 3.4 s instead of 34.1 s; 1 = real time).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/p2p-native}
export VELMORA_TIME_DIVISOR=${VELMORA_TIME_DIVISOR:-10}
nat=""
if [ "${1:-}" = "--nat" ]; then
  nat=${2:?"--nat needs a kind"}
fi

if [ ! -x "$build/tools/p2pcaller/p2pcaller" ]; then
  echo "== building the native tree in $build"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j2 --target Pontel stun_server credential_server p2pcaller >/dev/null
fi
bin="$build/tools/servers"

work=$(mktemp -d /tmp/pontel-demo-XXXXXX)
pids=()
lab=""
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$lab" ]; then "$root/tests/p2p/nat/natlab.sh" down "$lab"; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=pontel-demo -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

if [ -z "$nat" ]; then
  primary=127.0.0.1 alternate=127.0.0.2 local=127.0.0.1
  server_ns=() client_ns=()
else
  [ "$(id -u)" -eq 0 ] || { echo "--nat needs root (network namespaces)" >&2; exit 1; }
  lab="pdemo-$$"
  "$root/tests/p2p/nat/natlab.sh" up "$lab" "$nat"
  primary=203.0.113.10 alternate=203.0.113.11
  case "$nat" in open|firewall) local=198.51.100.2 ;; *) local=192.0.2.2 ;; esac
  server_ns=(ip netns exec "$lab-srv") client_ns=(ip netns exec "$lab-cli")
  echo "== lab $lab: client $local behind a '$nat' router, servers on 203.0.113.0/24"
fi

wait_ready() {
  for _ in $(seq 1 100); do
    grep -q ready "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start: $(cat "$1")" >&2
  return 1
}

"${server_ns[@]}" "$bin/stun_server" --primary "$primary:3478" --alternate "$alternate:3479" \
  >"$work/stun.log" 2>&1 &
pids+=($!)
"${server_ns[@]}" "$bin/credential_server" --listen "$primary:3443" --cert "$work/cert.pem" \
  --key "$work/key.pem" >"$work/credential.log" 2>&1 &
pids+=($!)
wait_ready "$work/stun.log"
wait_ready "$work/credential.log"
echo "== STUN server $primary:3478 / $alternate:3479, credential server (TLS) $primary:3443"
echo "== p2pcaller: P2PA_SetServerInfo, P2PA_TraversalStart, wait for notification 0," \
  "P2PA_TraversalRelease (time divisor $VELMORA_TIME_DIVISOR)"
status=0
"${client_ns[@]}" env VELMORA_TIME_DIVISOR="$VELMORA_TIME_DIVISOR" "$build/tools/p2pcaller/p2pcaller" \
  --stun "$primary:3478" --credential "$primary:3443" --local "$local" || status=$?
echo "== STUN server saw $(grep -c request "$work/stun.log") binding requests;" \
  "credential server: $(grep request "$work/credential.log" | head -1)"
exit $status
