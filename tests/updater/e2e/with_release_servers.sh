#!/usr/bin/env bash
# Runs one end-to-end update test program beside the servers of a release, and stops them
# afterwards, also on failure.
#
#   with_release_servers.sh UPDATE_SERVER|none [--nginx [--tls]] [--nginx-service]
#       [--small-disk SIZE] -- PROGRAM ARGS...
#
# The update server listens on 127.0.0.1 (a free port) and serves DIR/release, with its control
# file DIR/control and its request log DIR/log ("none": no update server at all). With --nginx,
# Debian's nginx also serves DIR/release, on another free loopback port, with a private
# configuration (DIR/nginx) and its access log in DIR/nginx/access.log. With --nginx-service,
# another nginx (DIR/service) is the whole update service as a deployment runs it: its http and
# server blocks include DIR/live/http.conf and DIR/live/server.conf, and DIR/live is a link to
# one of the configurations the publisher writes (DIR/empty, answering nothing, at first). The
# program switches the link the way a deployment does, through DIR/switch: it renames a line
# "SERIAL TARGET" into place, and the link is changed to TARGET, nginx reloaded, and
# "SERIAL ok" (or "SERIAL failed ...") renamed into DIR/switched once the old workers are gone.
# The program finds them through VELMORA_E2E_DIR, VELMORA_E2E_PORT, VELMORA_E2E_NGINX_PORT and
# VELMORA_E2E_SERVICE_PORT; it fills DIR/release itself (the publisher).
#
# With --tls, the first nginx also serves DIR/release over https, passing the service request on
# to the update server, on three more ports, each with a certificate made here by OpenSSL: one for
# "localhost" from a test CA (VELMORA_E2E_TLS_PORT; the CA's DER certificate is
# VELMORA_E2E_TLS_CA, for the program to trust), one from the same CA for another host name
# (VELMORA_E2E_TLS_WRONG_NAME_PORT), and one for "localhost" from a CA nobody trusts
# (VELMORA_E2E_TLS_UNTRUSTED_PORT).
#
# With --small-disk and as root, a tmpfs of SIZE is mounted at DIR/small (VELMORA_E2E_SMALL_DISK),
# a file system that fills up (a mount that fails ends the run); without root the variable stays
# unset.
set -euo pipefail
server=$1
shift
use_nginx=0
use_service=0
use_tls=0
small_disk=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case "$1" in
    --nginx) use_nginx=1 ;;
    --nginx-service) use_service=1 ;;
    --tls) use_tls=1 ;;
    --small-disk)
      small_disk=$2
      shift
      ;;
    *) echo "with_release_servers.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "${1:-}" = -- ] && shift

dir=$(mktemp -d "/tmp/velmora-e2e-$$-XXXXXX")
chmod 755 "$dir"
mkdir -p "$dir/release"
: >"$dir/control"
server_pid=
nginx_pid=
service_pid=
switcher_pid=
small_mounted=0
cleanup() {
  [ -n "$switcher_pid" ] && kill "$switcher_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  # QUIT: the master ends its workers before it goes.
  [ -n "$service_pid" ] && kill -QUIT "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ $small_mounted = 1 ] && umount "$dir/small" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

export VELMORA_E2E_DIR=$dir
if [ "$server" != none ]; then
  "$server" --root "$dir/release" --listen 127.0.0.1:0 --port-file "$dir/port" --log "$dir/log" \
    --control "$dir/control" >"$dir/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$dir/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$dir/port" ] || { echo "update server did not start" >&2; cat "$dir/server.out" >&2; exit 1; }
  export VELMORA_E2E_PORT=$(cat "$dir/port")
fi

# A CA (make_ca NAME OUT_PREFIX) and a certificate it issues for a host name (make_certificate
# CA_PREFIX HOST OUT_PREFIX), P-256 keys, valid for two days.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$1" -keyout "$2.key" -out "$2.pem" 2>/dev/null
}
make_certificate() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$2" \
    -keyout "$3.key" -out "$3.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
    >"$3.ext"
  openssl x509 -req -in "$3.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 2 \
    -extfile "$3.ext" -out "$3.pem" 2>/dev/null
}
tls_servers=
if [ $use_tls = 1 ]; then
  tls=$dir/tls
  mkdir -p "$tls"
  make_ca "Velmora test CA" "$tls/ca"
  make_ca "Velmora untrusted CA" "$tls/untrusted-ca"
  make_certificate "$tls/ca" localhost "$tls/good"
  make_certificate "$tls/ca" other.example "$tls/wrong-name"
  make_certificate "$tls/untrusted-ca" localhost "$tls/untrusted"
  openssl x509 -in "$tls/ca.pem" -outform DER -out "$tls/ca.der"
  export VELMORA_E2E_TLS_CA=$tls/ca.der
fi

if [ -n "$small_disk" ] && [ "$(id -u)" = 0 ]; then
  mkdir -p "$dir/small"
  # As root (CI) the full-disk case must run: a mount that fails is an error, not a skip.
  mount -t tmpfs -o "size=$small_disk,mode=0777" tmpfs "$dir/small" ||
    { echo "with_release_servers.sh: cannot mount a $small_disk tmpfs" >&2; exit 1; }
  small_mounted=1
  export VELMORA_E2E_SMALL_DISK=$dir/small
fi

if [ $use_nginx = 1 ]; then
  ng=$dir/nginx
  mkdir -p "$ng/tmp"
  started=0
  for _ in 1 2 3 4 5; do
    nginx_port=$(free_port)
    tls_servers=
    if [ $use_tls = 1 ]; then
      tls_port=$(free_port)
      tls_wrong_name_port=$(free_port)
      tls_untrusted_port=$(free_port)
      for pair in "$tls_port:good" "$tls_wrong_name_port:wrong-name" "$tls_untrusted_port:untrusted"; do
        tls_servers+="
  server {
    listen 127.0.0.1:${pair%%:*} ssl;
    ssl_certificate $tls/${pair#*:}.pem;
    ssl_certificate_key $tls/${pair#*:}.key;
    root $dir/release;
    location / { }
    location = /client/dud/version/update { proxy_pass http://127.0.0.1:$VELMORA_E2E_PORT; }
  }"
      done
    fi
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
  }$tls_servers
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
  if [ $use_tls = 1 ]; then
    export VELMORA_E2E_TLS_PORT=$tls_port VELMORA_E2E_TLS_WRONG_NAME_PORT=$tls_wrong_name_port \
      VELMORA_E2E_TLS_UNTRUSTED_PORT=$tls_untrusted_port
  fi
fi

# The worker processes of an nginx master: a reload is done once the old ones are gone.
workers_of() { ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' ' || true; }

# Points DIR/live at $1 and reloads the service nginx; prints "ok" or "failed WHY".
switch_service() {
  local target=$1 old pid gone
  if ! nginx -t -q -p "$svc" -c "$svc/nginx.conf.next" >"$svc/check.out" 2>&1; then
    echo "failed $(tr '\n' ' ' <"$svc/check.out")"
    return
  fi
  old=$(workers_of "$service_pid")
  ln -sfn "$target" "$dir/live.next"
  mv -T "$dir/live.next" "$dir/live"
  kill -HUP "$service_pid"
  for _ in $(seq 1 400); do
    gone=1
    for pid in $old; do kill -0 "$pid" 2>/dev/null && gone=0; done
    [ $gone = 1 ] && [ -n "$(workers_of "$service_pid")" ] && { echo ok; return; }
    sleep 0.05
  done
  echo "failed the old workers stayed"
}

switcher() {
  local seen= serial target
  while kill -0 "$service_pid" 2>/dev/null; do
    if [ -s "$dir/switch" ]; then
      read -r serial target <"$dir/switch" || true
      if [ -n "$serial" ] && [ "$serial" != "$seen" ]; then
        seen=$serial
        # The configuration about to be live is checked first, under its own name.
        sed "s#$dir/live/#$target/#g" "$svc/nginx.conf" >"$svc/nginx.conf.next"
        echo "$serial $(switch_service "$target")" >"$dir/switched.next"
        mv "$dir/switched.next" "$dir/switched"
      fi
    fi
    sleep 0.05
  done
}

if [ $use_service = 1 ]; then
  svc=$dir/service
  mkdir -p "$svc/tmp" "$dir/empty"
  : >"$dir/empty/http.conf"
  : >"$dir/empty/server.conf"
  ln -sfn "$dir/empty" "$dir/live"
  started=0
  for _ in 1 2 3 4 5; do
    service_port=$(free_port)
    # A master with one worker (as root, the worker runs as nobody: $dir is world-readable),
    # nothing outside $svc; the release's configuration comes in through the live link, as in a
    # deployment.
    cat >"$svc/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $svc/nginx.pid;
error_log $svc/error.log notice;
events { worker_connections 256; }
http {
  access_log $svc/access.log;
  client_body_temp_path $svc/tmp/body;
  proxy_temp_path $svc/tmp/proxy;
  fastcgi_temp_path $svc/tmp/fastcgi;
  uwsgi_temp_path $svc/tmp/uwsgi;
  scgi_temp_path $svc/tmp/scgi;
  types { text/xml xml; }
  sendfile on;
  include $dir/live/http.conf;
  server {
    listen 127.0.0.1:$service_port;
    include $dir/live/server.conf;
  }
}
CONF
    nginx -p "$svc" -c "$svc/nginx.conf" >"$svc/out" 2>&1 &
    service_pid=$!
    for _ in $(seq 1 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$service_port/"; then
        started=1
        break
      fi
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ $started = 1 ] && break
    kill -QUIT "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  done
  [ $started = 1 ] || { echo "service nginx did not start" >&2; cat "$svc/error.log" >&2 || true; exit 1; }
  switcher &
  switcher_pid=$!
  export VELMORA_E2E_SERVICE_PORT=$service_port
fi

status=0
"$@" || status=$?
exit $status
