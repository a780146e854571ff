#!/usr/bin/env bash
# Runs one end-to-end update test program beside the servers of a release, and stops them
# afterwards, also on failure.
#
#   with_release_servers.sh UPDATE_SERVER [--nginx [--tls]] -- PROGRAM ARGS...
#
# The update server listens on 127.0.0.1 (a free port) and serves DIR/release, with its control
# file DIR/control and its request log DIR/log. With --nginx, Debian's nginx also serves
# DIR/release, on another free loopback port, with a private configuration (DIR/nginx) and its
# access log in DIR/nginx/access.log. The program finds them through VELMORA_E2E_DIR,
# VELMORA_E2E_PORT and VELMORA_E2E_NGINX_PORT; it fills DIR/release itself (the publisher).
#
# With --tls, nginx also serves DIR/release over https, passing the service request on to the
# update server, on three more ports, each with a certificate made here by OpenSSL: one for
# "localhost" from a test CA (VELMORA_E2E_TLS_PORT; the CA's DER certificate is
# VELMORA_E2E_TLS_CA, for the program to trust), one from the same CA for another host name
# (VELMORA_E2E_TLS_WRONG_NAME_PORT), and one for "localhost" from a CA nobody trusts
# (VELMORA_E2E_TLS_UNTRUSTED_PORT).
set -euo pipefail
server=$1
shift
use_nginx=0
use_tls=0
if [ "${1:-}" = --nginx ]; then
  use_nginx=1
  shift
fi
if [ "${1:-}" = --tls ]; then
  use_tls=1
  shift
fi
[ "${1:-}" = -- ] && shift

dir=$(mktemp -d "/tmp/velmora-e2e-$$-XXXXXX")
chmod 755 "$dir"
mkdir -p "$dir/release"
: >"$dir/control"
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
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

status=0
"$@" || status=$?
exit $status
