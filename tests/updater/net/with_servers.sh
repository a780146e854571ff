#!/usr/bin/env bash
# Runs one network test program beside its servers, and stops them afterwards, also on failure.
#
#   with_servers.sh UPDATE_SERVER [--squid] -- PROGRAM ARGS...
#
# Two update servers on the same free port, "a" on 127.0.0.1 and "b" on 127.0.0.2, each with its
# own release folder (DIR/X/root), control file (DIR/X/control) and request log (DIR/X/log). With
# --squid also a squid proxy with basic authentication (user "velmora", password "secret") on a
# free loopback port, with a private configuration and its access log in DIR/squid/access.log.
# The program finds them through VELMORA_NET_DIR, VELMORA_NET_PORT and VELMORA_PROXY_PORT.
set -euo pipefail
server=$1
shift
use_squid=0
if [ "${1:-}" = --squid ]; then
  use_squid=1
  shift
fi
[ "${1:-}" = -- ] && shift

dir=$(mktemp -d "/tmp/velmora-net-$$-XXXXXX")
chmod 755 "$dir"
pids=()
squid_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$squid_pid" ]; then
    kill "$squid_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  # A failed proxy test shows what squid saw: its log is written only as squid ends.
  if [ "${status:-0}" != 0 ] && [ -n "$squid_pid" ]; then
    echo "== squid's access log" >&2
    cat "$dir/squid/access.log" >&2 2>/dev/null || true
    echo "== squid's cache log (end)" >&2
    tail -n 30 "$dir/squid/cache.log" >&2 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits (bounded) until a file exists; false when the process $2 ended first.
wait_for_file() {
  for _ in $(seq 1 200); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_server() {  # name address:port
  local name=$1 listen=$2
  mkdir -p "$dir/$name/root"
  : >"$dir/$name/control"
  rm -f "$dir/$name/port"
  "$server" --root "$dir/$name/root" --listen "$listen" --port-file "$dir/$name/port" \
    --log "$dir/$name/log" --control "$dir/$name/control" >"$dir/$name/out" 2>&1 &
  local pid=$!
  if wait_for_file "$dir/$name/port" "$pid"; then
    pids+=("$pid")
    return 0
  fi
  kill "$pid" 2>/dev/null || true
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port=
for _ in 1 2 3 4 5; do
  start_server a 127.0.0.1:0 || { echo "update server a did not start" >&2; exit 1; }
  port=$(cat "$dir/a/port")
  if start_server b "127.0.0.2:$port"; then break; fi
  kill "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
  port=
done
[ -n "$port" ] || { echo "no port free on both loopback addresses" >&2; exit 1; }
export VELMORA_NET_DIR=$dir VELMORA_NET_PORT=$port

if [ $use_squid = 1 ]; then
  sq=$dir/squid
  mkdir -p "$sq"
  htpasswd -bc "$sq/passwd" velmora secret 2>/dev/null
  started=0
  for _ in 1 2 3 4 5; do
    proxy_port=$(free_port)
    cat >"$sq/squid.conf" <<CONF
http_port 127.0.0.1:$proxy_port
pid_filename $sq/squid.pid
access_log stdio:$sq/access.log
cache_log $sq/cache.log
cache_store_log none
coredump_dir $sq
cache deny all
cache_mem 8 MB
shutdown_lifetime 1 seconds
netdb_filename none
auth_param basic program /usr/lib/squid/basic_ncsa_auth $sq/passwd
auth_param basic realm velmora-test
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
visible_hostname velmora-test
CONF
    chown -R proxy:proxy "$sq"
    rm -f "$sq/cache.log"
    squid -N -f "$sq/squid.conf" >"$sq/out" 2>&1 &
    squid_pid=$!
    for _ in $(seq 1 200); do
      if grep -q "Accepting HTTP Socket connections" "$sq/cache.log" 2>/dev/null; then
        started=1
        break
      fi
      kill -0 "$squid_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ $started = 1 ] && break
    kill "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
    squid_pid=
  done
  [ $started = 1 ] || { echo "squid did not start" >&2; cat "$sq/cache.log" >&2 || true; exit 1; }
  export VELMORA_PROXY_PORT=$proxy_port
fi

status=0
"$@" || status=$?
if [ $use_squid = 1 ] && [ $status != 0 ]; then
  # The proxy test restores the prefix's proxy settings itself; a test that died half-way could
  # not, and every later WinINet test would then go through a proxy that no longer exists.
  "$(dirname "$0")/../../../scripts/wine-run" reg add \
    'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' \
    /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
fi
exit $status
