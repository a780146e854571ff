#!/usr/bin/env bash
# One-time (idempotent) machine set-up: Debian packages, third-party cross builds into
# .cache/, and the project-private Wine prefix. Quick when everything is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
mkdir -p "$cache"

log() { printf '[setup] %s\n' "$*" >&2; }

packages=(
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32 xvfb x11-apps imagemagick fonts-wqy-microhei
  cmake ninja-build tcl sqlcipher libssl-dev googletest dpkg-dev make
  iproute2 iptables tshark clang libclang-rt-14-dev
)

need_install() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || return 0
  done
  return 1
}

add_source_entries() {
  # deb-src entries mirror the machine's own deb entries (same URIs and suites).
  local out=/etc/apt/sources.list.d/velmora-deb-src.sources
  [ -f "$out" ] && return 1
  local f
  : >"$out.tmp"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$out" ] && continue
    sed -e 's/^Types:.*deb\b.*/Types: deb-src/' "$f" >>"$out.tmp"
    echo >>"$out.tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/velmora-deb-src.list || true
  fi
  mv "$out.tmp" "$out"
  return 0
}

apt_ready=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt_ready=0
fi
if add_source_entries || need_install || ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "installing Debian packages"
  export DEBIAN_FRONTEND=noninteractive
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi
