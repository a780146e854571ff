#!/usr/bin/env bash
# Runs one end-to-end update test program beside the servers of a release, and stops them
# afterwards, also on failure.
#
#   with_release_servers.sh UPDATE_SERVER [--nginx] [--small-disk SIZE] -- PROGRAM ARGS...
#
# The update server listens on 127.0.0.1 (a free port) and serves DIR/release, with its control
# file DIR/control and its request log DIR/log. With --nginx, Debian's nginx also serves
# DIR/release, on another free loopback port, with a private configuration (DIR/nginx) and its
# access log in DIR/nginx/access.log. The program finds them through VELMORA_E2E_DIR,
# VELMORA_E2E_PORT and VELMORA_E2E_NGINX_PORT; it fills DIR/release itself (the publisher).
# With --small-disk and as root, a tmpfs of SIZE is mounted at DIR/small (VELMORA_E2E_SMALL_DISK),
# a file system that fills up; without root the variable stays unset.
set -euo pipefail
server=$1
shift
use_nginx=0
if [ "${1:-}" = --nginx ]; then
  use_nginx=1
  shift
fi
small_disk=
if [ "${1:-}" = --small-disk ]; then
  small_disk=$2
  shift 2
fi
[ "${1:-}" = -- ] && shift

dir=$(mktemp -d "/tmp/velmora-e2e-$$-XXXXXX")
chmod 755 "$dir"
mkdir -p "$dir/release"
: >"$dir/control"
server_pid=
nginx_pid=
small_mounted=0
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ $small_mounted = 1 ] && umount "$dir/small" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

"$server" --root "$dir/release" --listen 127.0.0.1:0 --port-file "$dir/port" --log "$dir/log" \
  --control "$dir/control" >"$dir/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$dir/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[ -s "$dir/port" ] || { echo "update server did not start" >&2; cat "$dir/server.out" >&2; exit 1; }
export VELMORA_E2E_DIR=$dir VELMORA_E2E_PORT=$(cat "$dir/port")

if [ -n "$small_disk" ] && [ "$(id -u)" = 0 ]; then
  mkdir -p "$dir/small"
  if mount -t tmpfs -o "size=$small_disk,mode=0777" tmpfs "$dir/small"; then
    small_mounted=1
    export VELMORA_E2E_SMALL_DISK=$dir/small
  fi
fi

if [ $use_nginx = 1 ]; then
  ng=$dir/nginx
  mkdir -p "$ng/tmp"
  started=0
  for _ in 1 2 3 4 5; do
    nginx_port=$(free_port)
    # One process as the calling user (no master, no privilege drop), nothing outside $ng.
    cat >"$ng/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 64; }
http {
  access_log $ng/access.log;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  types { text/xml xml; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/release;
    location / { }
  }
}
CONF
    nginx -p "$ng" -c "$ng/nginx.conf" >"$ng/out" 2>&1 &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$nginx_port/"; then
        started=1
        break
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ $started = 1 ] && break
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  done
  [ $started = 1 ] || { echo "nginx did not start" >&2; cat "$ng/error.log" >&2 || true; exit 1; }
  export VELMORA_E2E_NGINX_PORT=$nginx_port
fi

status=0
"$@" || status=$?
exit $status
