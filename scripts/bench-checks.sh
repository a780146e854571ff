#!/usr/bin/env bash
# Benchmark, not a test: update checks under load, in one run. Simulated updaters (Debian's wrk
# with a small Lua script) send the service request (POST /client/dud/version/update, the
# updater's form body and headers) and fetch the manifest, on 100 and on 1,000 concurrent
# connections, against Debian's nginx (access log on) and against the reference update_server,
# both serving the same release folder on loopback. Printed per run: requests and checks per
# second, p50/p99 latency of one request, and every error wrk counts (connect, read, write,
# time-out, status other than 2xx/3xx). "service" runs send the service request alone.
#
# usage: scripts/bench-checks.sh [SECONDS [ROUNDS]]   (default 10 s per run, 1 round: with more,
#        each line is its best round; build/native first, and build/win for the publisher)
# Environment: BUILD (native build folder, default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/native}
seconds=${1:-10}
rounds=${2:-1}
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
    location / { limit_except GET { deny all; } }"
  echo "== nginx with a private configuration (no publisher configuration in build/win)"
fi
# One master as the calling user, a worker per core, everything inside $ng. The access log is on,
# written in 256 KiB pieces (flushed at least every second), as a busy server keeps it.
cat >"$ng/nginx.conf" <<CONF
daemon off;
worker_processes auto;
worker_rlimit_nofile 16384;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 8192; }
http {
  access_log $ng/access.log combined buffer=256k flush=1s;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  types { text/xml xml; }
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  # Descriptors of the few hot files (manifests) stay open; a replaced file is seen within 2 s,
  # and the release switch reloads nginx anyway.
  open_file_cache max=1000 inactive=20s;
  open_file_cache_valid 2s;
  $service_http
  server {
    listen 127.0.0.1:$nginx_port backlog=4096 reuseport;
    $service_server
  }
}
CONF
/usr/sbin/nginx -c "$ng/nginx.conf" -p "$ng" 2>"$ng/start.err" &
nginx_pid=$!

for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$server_port/win-client-update.xml" &&
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/win-client-update.xml" && break
  sleep 0.1
done
for port in "$server_port" "$nginx_port"; do
  got=$(curl -sf -X POST -H 'Content-Type: application/x-www-form-urlencoded' \
    --data 'action=win-client-update' "http://127.0.0.1:$port/client/dud/version/update") ||
    { echo "no service answer on port $port" >&2; cat "$work/server.out" "$ng/error.log" "$ng/start.err" >&2; exit 1; }
  case $got in *'<ver>2.1.2</ver>'*) ;; *) echo "wrong service answer on $port: $got" >&2; exit 1 ;; esac
done

# One check of a simulated updater: the service request, then the manifest.
cat >"$work/check.lua" <<'LUA'
local service, manifest
local serviceOnly = os.getenv("CHECK_SERVICE_ONLY") == "1"
local n = 0
-- Built once wrk knows the host, which every request names.
init = function(args)
  local host = wrk.headers["Host"]
  service = wrk.format("POST", "/client/dud/version/update",
    {["Host"] = host, ["Accept"] = "*/*", ["User-Agent"] = "Mozilla/4.0 (compatible; )",
     ["Content-Type"] = "application/x-www-form-urlencoded"}, "action=win-client-update")
  manifest = wrk.format("GET", "/win-client-update.xml", {["Host"] = host, ["Accept"] = "*/*"})
end
request = function()
  n = n + 1
  if serviceOnly or n % 2 == 1 then return service end
  return manifest
end
done = function(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  local perCheck = serviceOnly and 1 or 2
  io.write(string.format("RESULT %.0f %.0f %.2f %.2f %d %d %d %d %d %d\n",
    summary.requests / seconds, summary.requests / perCheck / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect, e.read, e.write, e.timeout, e.status, summary.requests))
end
LUA

echo "== $(nproc) cores; $seconds s per run, best of $rounds; nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), wrk 2 threads"
printf '%-14s %-8s %6s %12s %12s %9s %9s %9s  %s\n' server kind conns "requests/s" "checks/s" "p50 ms" \
  "p99 ms" "CPU us/r" \
  "errors connect/read/write/timeout/status"
# CPU clock ticks used so far by the server: update_server, or nginx's master and workers.
server_ticks() {
  local pids=$1 pid total=0
  [ "$1" = "$nginx_pid" ] && pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  for pid in $pids; do
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
run() {  # name port kind connections; rates and latencies of the best of $rounds runs (the
  # machine may be shared), errors and server CPU per request of all of them
  local out best= r errors=(0 0 0 0 0) fields i requests=0 ticks pid
  pid=$([ "$1" = nginx ] && echo "$nginx_pid" || echo "$server_pid")
  ticks=$(server_ticks "$pid")
  for r in $(seq 1 "$rounds"); do
    out=$(CHECK_SERVICE_ONLY=$([ "$3" = service ] && echo 1 || echo 0) \
      wrk -t2 -c"$4" -d"${seconds}s" --timeout 2s -s "$work/check.lua" "http://127.0.0.1:$2" 2>&1)
    out=$(grep '^RESULT' <<<"$out" | cut -d' ' -f2-) || { echo "wrk failed" >&2; return; }
    read -r -a fields <<<"$out"
    [ ${#fields[@]} -ge 9 ] || { echo "wrk failed: $out" >&2; return; }
    for i in 0 1 2 3 4; do errors[i]=$((errors[i] + fields[i + 4])); done
    requests=$((requests + fields[9]))
    if [ -z "$best" ] || [ "${fields[0]}" -gt "${best%% *}" ]; then best=$out; fi
  done
  ticks=$(($(server_ticks "$pid") - ticks))
  local cpu
  cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }')
  read -r -a fields <<<"$best"
  set -- "$1" "$2" "$3" "$4" "${fields[@]:0:4}" "${errors[@]}"
  printf '%-14s %-8s %6s %12s %12s %9s %9s %9s  %s/%s/%s/%s/%s\n' "$1" "$3" "$4" "$5" "$6" "$7" \
    "$8" "$cpu" "$9" "${10}" "${11}" "${12}" "${13}"
}
for conns in 100 1000; do
  run nginx "$nginx_port" service "$conns"
  run nginx "$nginx_port" check "$conns"
  run update_server "$server_port" service "$conns"
  run update_server "$server_port" check "$conns"
done
kill -USR1 "$nginx_pid" 2>/dev/null || true  # reopen: flushes the log buffer
echo "nginx access log: $(wc -l <"$ng/access.log") lines"
