#!/usr/bin/env bash
# Benchmark, not a test: update checks under load, in one run. Simulated updaters (Debian's wrk
# with a small Lua script) send the service request (POST /client/dud/version/update, the
# updater's form body and headers) and fetch the manifest the answer names, on 100 and on 1,000
# concurrent connections, against Debian's nginx (the publisher's configuration, access log on)
# and against the reference update_server, both serving the same release folder on loopback.
# The baseline, in the same run and the same nginx: a static answer of the same length with no
# log, as fast as nginx answers on this machine. Printed per line: requests and checks per
# second, p50/p99 latency of one request, the CPU time per request of the server and of wrk,
# the share of the machine other processes took meanwhile and the share the virtual machine's
# host kept (on a shared machine only lines with small shares are figures), the rate as a
# multiple of the baseline's, and every error wrk counts (connect, read, write, time-out,
# status 400 and above). "service" lines send the service request alone, "check" lines a
# service request and a manifest per check.
#
# usage: scripts/bench-checks.sh [SECONDS [ROUNDS]]   (default 5 s per run, 3 rounds: each line
#        is its best round, with the errors of all rounds beside when others had more; needs
#        build/native, and build/win for the publisher)
# Environment: BUILD (native build folder, default build/native); PIN_CPUS=1 pins nginx's workers
# and wrk's threads, one of each per core. Unpinned by default: on a quiet machine pinning
# changes the rates by no more than the noise; while others hold a core (or the virtual
# machine's host holds it back) pinned threads cannot move away, and requests wait for seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/native}
seconds=${1:-5}
rounds=${2:-3}
pin=${PIN_CPUS:-0}
server=$build/tools/update_server/update_server
command -v wrk >/dev/null || { echo "wrk is missing (bash scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is missing (bash scripts/setup.sh)" >&2; exit 1; }
cmake --build "$build" -j2 --target update_server >/dev/null

work=$(mktemp -d /tmp/velmora-bench-checks.XXXXXX)
chmod 755 "$work"
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The release: published by publisher.exe (build/win, under Wine) from two stand-in client
# folders (40 changed files), with the nginx configuration it writes beside the release; without
# the Windows tree, or from a publisher that writes none, a manifest of the same shape and a
# private configuration equivalent to the publisher's.
release=$work/release
mkdir -p "$release"
publisher=$root/build/win/tools/publisher/publisher.exe
old_client=$root/build/win/tools/client/2.1.1.0/Velmora.exe
new_client=$root/build/win/tools/client/2.1.2.0/Velmora.exe
nginx_conf_dir=
if [ -f "$publisher" ] && [ -f "$old_client" ] && [ -f "$new_client" ]; then
  # shellcheck source=scripts/session.sh
  source "$root/scripts/session.sh"
  session_start
  trap 'cleanup; session_end' EXIT
  mkdir -p "$work/c211/bin" "$work/c212/bin"
  cp "$old_client" "$work/c211/Velmora.exe"
  cp "$new_client" "$work/c212/Velmora.exe"
  for i in $(seq 1 40); do
    echo "module $i of 2.1.1" >"$work/c211/bin/module$i.dll"
    head -c $((i * 4096)) /dev/urandom >"$work/c212/bin/module$i.dll"
  done
  winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
  "$root/scripts/wine-run" "$publisher" --client "$(winpath "$work/c212")" \
    --from "$(winpath "$work/c211")" --out "$(winpath "$release")" >"$work/publish.log" 2>&1 ||
    { echo "publisher failed:" >&2; cat "$work/publish.log" >&2; exit 1; }
  [ -f "$release/nginx/2.1.2/server.conf" ] && nginx_conf_dir=$release/nginx/2.1.2
  # Wine's server and services, and the display, would otherwise stay for the whole run and take
  # their share of the cores.
  session_end
  trap cleanup EXIT INT TERM
fi
if [ ! -f "$release/win-client-update.xml" ]; then
  mkdir -p "$release/patch"
  {
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<update>\r\n'
    printf '  <install>\r\n    <version>2.1.2</version>\r\n    <mode>patch</mode>\r\n'
    printf '    <patch-start-ver>2.1.1</patch-start-ver>\r\n  </install>\r\n  <cab>\r\n  </cab>\r\n'
    printf '  <patch>\r\n    <main size="2345678" modify="20261201 10:00:00" ver="2.1.2.0"'
    printf ' hash="0123456789abcdef0123456789abcdef">Velmora.exe</main>\r\n'
    printf '    <package ver="2.1.2">\r\n'
    for i in $(seq 1 40); do
      printf '      <file size="%d" modify="20261201 10:00:%02d" ver=""' $((i * 4096)) "$i"
      printf ' hash="%032x">bin/module%d.dll</file>\r\n' $((i * 7919)) "$i"
    done
    printf '    </package>\r\n  </patch>\r\n  <release-notes>\r\n  </release-notes>\r\n</update>\r\n'
  } >"$release/win-client-update.xml"
  cp "$release/win-client-update.xml" "$release/win-client-update-2.1.2.xml"
  printf 'ver=2.1.2\ndownload-url={server}/\n' >"$release/service.conf"
fi

server_port=$(free_port)
"$server" --root "$release" --listen "127.0.0.1:$server_port" >"$work/server.out" 2>&1 &
server_pid=$!

nginx_port=$(free_port)
baseline_port=$(free_port)
ng=$work/nginx
mkdir -p "$ng/tmp"
answer="<?xml version=\"1.0\" encoding=\"utf-8\"?><win-client-update><ver>2.1.2</ver><download-url>http://127.0.0.1:$nginx_port/</download-url></win-client-update>"
if [ -n "$nginx_conf_dir" ]; then
  service_http="include $nginx_conf_dir/http.conf;"
  service_server="include $nginx_conf_dir/server.conf;"
  echo "== nginx with the publisher's configuration ($nginx_conf_dir)"
else
  service_http=
  service_server="root $release; autoindex off;
    location = /client/dud/version/update { default_type text/xml; return 200 '$answer'; }
    location = /service.conf { return 404; }
    location ~ \"^/win-client-update[^/]*\\.xml$\" { sendfile off; try_files \$uri =404; }
    location / { limit_except GET { deny all; } }"
  echo "== nginx with a private configuration (no publisher configuration in build/win)"
fi
# The deployment around the publisher's configuration, as README "Deploying the update service
# on nginx" recommends, beside Debian's defaults (sendfile, tcp_nopush): a worker per core
# (with PIN_CPUS=1 each on its own, as wrk's threads are), a listening socket per worker with a
# backlog that takes a burst of a thousand connections, and the access log on, written in
# 64 KiB pieces (flushed at least every second). Everything else is nginx's default
# (keepalive_requests 1000: wrk reconnects). The baseline server answers a static text of the
# service answer's length with no log: as fast as nginx answers on this machine.
cat >"$ng/nginx.conf" <<CONF
daemon off;
worker_processes auto;
$([ "$pin" = 1 ] && echo "worker_cpu_affinity auto;")
worker_rlimit_nofile 16384;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 4096; }
http {
  access_log $ng/access.log combined buffer=64k flush=1s;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  types { text/xml xml; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  $service_http
  server {
    listen 127.0.0.1:$nginx_port backlog=4096 reuseport;
    $service_server
  }
  server {
    listen 127.0.0.1:$baseline_port backlog=4096 reuseport;
    access_log off;
    default_type text/xml;
    location / { return 200 '$answer'; }
  }
}
CONF
/usr/sbin/nginx -c "$ng/nginx.conf" -p "$ng" 2>"$ng/start.err" &
nginx_pid=$!

for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$server_port/win-client-update.xml" &&
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/win-client-update.xml" &&
    curl -sf -o /dev/null "http://127.0.0.1:$baseline_port/" && break
  sleep 0.1
done
for port in "$server_port" "$nginx_port"; do
  got=$(curl -sf -X POST -H 'Content-Type: application/x-www-form-urlencoded' \
    --data 'action=win-client-update' "http://127.0.0.1:$port/client/dud/version/update") ||
    { echo "no service answer on port $port" >&2; cat "$work/server.out" "$ng/error.log" "$ng/start.err" >&2; exit 1; }
  case $got in *'<ver>2.1.2</ver>'*) ;; *) echo "wrong service answer on $port: $got" >&2; exit 1 ;; esac
done

# One check of a simulated updater: the service request, then the manifest the answer names.
# "service" sends the service request alone and "baseline" a plain GET, both as one unchanging
# request (wrk calls no Lua per request), the way the baseline's figure is usually measured.
cat >"$work/check.lua" <<'LUA'
local mode = os.getenv("CHECK_MODE")
local perCheck = 1
if mode == "check" then
  perCheck = 2
  local service, manifest
  local n = 0
  -- Built once wrk knows the host, which every request names.
  init = function(args)
    local host = wrk.headers["Host"]
    service = wrk.format("POST", "/client/dud/version/update",
      {["Host"] = host, ["Accept"] = "*/*", ["User-Agent"] = "Mozilla/4.0 (compatible; )",
       ["Content-Type"] = "application/x-www-form-urlencoded"}, "action=win-client-update")
    manifest = wrk.format("GET", "/win-client-update-2.1.2.xml",
      {["Host"] = host, ["Accept"] = "*/*"})
  end
  request = function()
    n = n + 1
    if n % 2 == 1 then return service end
    return manifest
  end
elseif mode == "service" then
  wrk.method = "POST"
  wrk.path = "/client/dud/version/update"
  wrk.body = "action=win-client-update"
  wrk.headers["Accept"] = "*/*"
  wrk.headers["User-Agent"] = "Mozilla/4.0 (compatible; )"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
done = function(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT %.0f %.0f %.2f %.2f %d %d %d %d %d %d\n",
    summary.requests / seconds, summary.requests / perCheck / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect, e.read, e.write, e.timeout, e.status, summary.requests))
end
LUA

cores=$(nproc)
echo "== $cores cores; $seconds s per run, best of $rounds;" \
  "nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), wrk $cores threads" \
  "$([ "$pin" = 1 ] && echo "(nginx workers and wrk threads one per core)")"
echo "== load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# CPU clock ticks used so far by the server (update_server, or nginx's master and workers).
server_ticks() {
  local pids=$1 pid total=0
  [ "$1" = "$nginx_pid" ] && pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  for pid in $pids; do
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
# Ticks of the whole machine: busy (user, nice, system, interrupts: a process's system time
# includes the interrupts served while it ran, loopback's packets), stolen by the host of this
# virtual machine, and all.
machine_ticks() {
  awk '/^cpu /{print $2 + $3 + $4 + $7 + $8, $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat
}

# One wrk run (port kind connections), in a subshell of its own: prints wrk's RESULT fields, then
# the CPU ticks of the subshell's children (wrk, and with PIN_CPUS=1 the few commands that pin
# its threads one per core once they exist, as nginx's workers are).
wrk_run() {
  local pid tids i=0 tid
  CHECK_MODE=$2 wrk -t"$cores" -c"$3" -d"${seconds}s" --timeout 2s -s "$work/check.lua" \
    "http://127.0.0.1:$1" >"$work/wrk.out" 2>&1 &
  pid=$!
  if [ "$pin" = 1 ]; then
    for _ in $(seq 1 100); do  # the threads appear within milliseconds
      tids=$(ls "/proc/$pid/task" 2>/dev/null | sort -n | tail -n +2)
      [ "$(wc -w <<<"$tids")" -ge "$cores" ] && break
      sleep 0.01
    done
    for tid in $tids; do
      taskset -p -c $((i % cores)) "$tid" >/dev/null 2>&1 || true
      i=$((i + 1))
    done
  fi
  wait "$pid" || true
  grep '^RESULT' "$work/wrk.out" | cut -d' ' -f2- | tr '\n' ' ' || true
  times >"$work/times"  # into a file: in a pipe it would run in a subshell without children
  awk -v hz="$(getconf CLK_TCK)" 'NR == 2 {
    split($0, f, /[ms ]+/); printf "%.0f\n", (f[1] * 60 + f[2] + f[3] * 60 + f[4]) * hz }' \
    "$work/times"
}

# The lines: server port kind connections. Each round runs every line once, so that a busy
# stretch of the shared machine spoils one round of many lines rather than every round of one.
lines=()
for conns in 100 1000; do
  lines+=("nginx $baseline_port baseline $conns" "nginx $nginx_port service $conns"
    "nginx $nginx_port check $conns" "update_server $server_port service $conns"
    "update_server $server_port check $conns")
done
declare -A best bestErrors bestRest allErrors
measure() {  # line number, server port kind connections: one run; keeps the line's best run
  # (rate, latencies, the CPU time per request of the server and of wrk, the share of the
  # machine other processes took meanwhile, its errors) and adds up its errors
  local at=$1 out fields i pid t0 t1 m0 m1 sum=()
  shift
  pid=$([ "$1" = update_server ] && echo "$server_pid" || echo "$nginx_pid")
  t0=$(server_ticks "$pid")
  read -r -a m0 <<<"$(machine_ticks)"
  out=$(wrk_run "$2" "$3" "$4")
  t1=$(server_ticks "$pid")
  read -r -a m1 <<<"$(machine_ticks)"
  read -r -a fields <<<"$out"
  [ ${#fields[@]} -ge 11 ] || { echo "wrk failed: $(cat "$work/wrk.out")" >&2; return; }
  read -r -a sum <<<"${allErrors[$at]:-0 0 0 0 0}"
  for i in 0 1 2 3 4; do sum[i]=$((sum[i] + fields[i + 4])); done
  allErrors[$at]=${sum[*]}
  if [ -z "${best[$at]:-}" ] || [ "${fields[0]}" -gt "${best[$at]%% *}" ]; then
    best[$at]=${fields[*]:0:4}
    bestErrors[$at]=${fields[*]:4:5}
    bestRest[$at]=$(awk -v s=$((t1 - t0)) -v w="${fields[10]}" -v n="${fields[9]}" \
      -v busy=$((m1[0] - m0[0])) -v stolen=$((m1[1] - m0[1])) -v all=$((m1[2] - m0[2])) \
      -v hz="$(getconf CLK_TCK)" \
      'BEGIN { o = all ? (busy - s - w) * 100 / all : 0; if (o < 0) o = 0
               printf "%.1f %.1f %.0f%% %.0f%%", s / hz * 1e6 / n, w / hz * 1e6 / n, o,
                 all ? stolen * 100 / all : 0 }')
  fi
}
for r in $(seq 1 "$rounds"); do
  echo "   round $r of $rounds ($(cut -d' ' -f1 /proc/loadavg))" >&2
  for at in "${!lines[@]}"; do
    # shellcheck disable=SC2086
    measure "$at" ${lines[$at]}
  done
done

echo "== load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %-8s %5s %10s %10s %8s %8s %7s %7s %6s %6s %9s  %s\n' server kind conns \
  "requests/s" "checks/s" "p50 ms" "p99 ms" "srv us/r" "wrk us/r" "others" "host" "/baseline" \
  "errors connect/read/write/timeout/status"
declare -A baseline
for at in "${!lines[@]}"; do
  read -r name _ kind conns <<<"${lines[$at]}"
  [ -n "${best[$at]:-}" ] || continue
  read -r -a fields <<<"${best[$at]}"
  read -r -a rest <<<"${bestRest[$at]}"
  [ "$kind" = baseline ] && baseline[$conns]=${fields[0]}
  ratio=-
  [ "$kind" != baseline ] && [ -n "${baseline[$conns]:-}" ] &&
    ratio=$(awk -v a="${fields[0]}" -v b="${baseline[$conns]}" 'BEGIN { printf "%.2f", a / b }')
  errors=${bestErrors[$at]// //}
  all=${allErrors[$at]// //}
  [ "$all" = "$errors" ] && all= || all=" (all rounds: $all)"
  printf '%-14s %-8s %5s %10s %10s %8s %8s %7s %7s %6s %6s %9s  %s%s\n' "$name" "$kind" \
    "$conns" "${fields[0]}" "${fields[1]}" "${fields[2]}" "${fields[3]}" "${rest[0]}" \
    "${rest[1]}" "${rest[2]}" "${rest[3]}" "$ratio" "$errors" "$all"
done
kill -USR1 "$nginx_pid" 2>/dev/null || true  # reopen: flushes the log buffer
echo "nginx access log: $(wc -l <"$ng/access.log") lines"
