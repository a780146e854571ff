#!/usr/bin/env bash
# Benchmark, not a test: update checks under load, in one run. Simulated updaters (Debian's wrk
# with a small Lua script) send the service request (POST /client/dud/version/update, the
# updater's form body and headers) and fetch the manifest, on 100 and on 1,000 concurrent
# connections, against Debian's nginx (access log on) and against the reference update_server,
# both serving the same release folder on loopback. Printed per run: requests and checks per
# second, p50/p99 latency of one request, and every error wrk counts (connect, read, write,
# time-out, status other than 2xx/3xx). "service" runs send the service request alone.
#
# usage: scripts/bench-checks.sh [SECONDS]     (default 10 s per run; build/native first)
# Environment: BUILD (native build folder, default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/native}
seconds=${1:-10}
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

# A release folder as the publisher writes it: a manifest of a patch release (40 files in two
# groups, notes in both languages) and the settings of the service answer.
release=$work/release
mkdir -p "$release/patch"
{
  printf '<?xml version="1.0" encoding="utf-8"?>\r\n<update>\r\n'
  printf '  <install>\r\n    <version>2.1.2</version>\r\n    <mode>patch</mode>\r\n'
  printf '    <patch-start-ver>2.1.0</patch-start-ver>\r\n  </install>\r\n  <cab>\r\n  </cab>\r\n'
  printf '  <patch>\r\n    <main size="2345678" modify="20261201 10:00:00" ver="2.1.2.0"'
  printf ' hash="0123456789abcdef0123456789abcdef">Velmora.exe</main>\r\n'
  for group in 2.1.1 2.1.2; do
    printf '    <package ver="%s">\r\n' "$group"
    for i in $(seq 1 20); do
      printf '      <file size="%d" modify="20261201 10:00:%02d" ver="2.1.2.%d"' $((i * 40961)) "$i" "$i"
      printf ' hash="%032x">bin/module%02d-%s.dll</file>\r\n' $((i * 7919)) "$i" "$group"
    done
    printf '    </package>\r\n'
  done
  printf '  </patch>\r\n  <release-notes>\r\n    <description ver="2.1.2">\r\n'
  for lang in chs cht; do
    printf '      <i18n lang="%s">\r\n' "$lang"
    for i in 1 2 3 4 5; do printf '        <item>改进 %d：更快、更稳定的连接。</item>\r\n' "$i"; done
    printf '      </i18n>\r\n'
  done
  printf '    </description>\r\n  </release-notes>\r\n</update>\r\n'
} >"$release/win-client-update.xml"
cp "$release/win-client-update.xml" "$release/win-client-update-2.1.2.xml"
printf 'ver=2.1.2\ndownload-url={server}/\n' >"$release/service.conf"

server_port=$(free_port)
"$server" --root "$release" --listen "127.0.0.1:$server_port" >"$work/server.out" 2>&1 &
server_pid=$!

nginx_port=$(free_port)
ng=$work/nginx
mkdir -p "$ng/tmp"
answer="<?xml version=\"1.0\" encoding=\"utf-8\"?><win-client-update><ver>2.1.2</ver><download-url>http://127.0.0.1:$nginx_port/</download-url></win-client-update>"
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
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $release;
    autoindex off;
    location = /client/dud/version/update {
      default_type text/xml;
      return 200 '$answer';
    }
    location / { limit_except GET { deny all; } }
    location = /service.conf { return 404; }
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
  io.write(string.format("RESULT %.0f %.0f %.2f %.2f %d %d %d %d %d\n",
    summary.requests / seconds, summary.requests / perCheck / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect, e.read, e.write, e.timeout, e.status))
end
LUA

echo "== $(nproc) cores; $seconds s per run; nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), wrk 2 threads"
printf '%-14s %-8s %6s %12s %12s %9s %9s  %s\n' server kind conns "requests/s" "checks/s" "p50 ms" "p99 ms" \
  "errors connect/read/write/timeout/status"
run() {  # name port kind connections
  local out
  out=$(CHECK_SERVICE_ONLY=$([ "$3" = service ] && echo 1 || echo 0) \
    wrk -t2 -c"$4" -d"${seconds}s" --timeout 2s -s "$work/check.lua" "http://127.0.0.1:$2" 2>&1)
  set -- "$1" "$2" "$3" "$4" $(grep '^RESULT' <<<"$out" | cut -d' ' -f2-)
  [ $# -ge 13 ] || { echo "wrk failed: $out" >&2; return; }
  printf '%-14s %-8s %6s %12s %12s %9s %9s  %s/%s/%s/%s/%s\n' "$1" "$3" "$4" "$5" "$6" "$7" "$8" \
    "$9" "${10}" "${11}" "${12}" "${13}"
}
for conns in 100 1000; do
  run nginx "$nginx_port" service "$conns"
  run nginx "$nginx_port" check "$conns"
  run update_server "$server_port" service "$conns"
  run update_server "$server_port" check "$conns"
done
kill -USR1 "$nginx_pid" 2>/dev/null || true  # reopen: flushes the log buffer
echo "nginx access log: $(wc -l <"$ng/access.log") lines"
