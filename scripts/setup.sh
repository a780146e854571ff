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
  wine wine32 xvfb x11-apps x11-utils imagemagick fonts-wqy-microhei fonts-wine
  cmake ninja-build tcl sqlcipher libssl-dev googletest dpkg-dev make file
  iproute2 iptables tshark clang libclang-rt-14-dev systemd procps
  libcpp-httplib-dev squid apache2-utils nginx-light ccache curl wrk
  # Wine's bcrypt (the updater's release signatures) and schannel (https) run on GnuTLS, which
  # Wine only recommends; openssl makes the test certificates and the demo's release key.
  libgnutls30:i386 openssl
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

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
if add_source_entries || need_install || ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "installing Debian packages"
  export DEBIAN_FRONTEND=noninteractive
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
  apt-get update -qq
  # squid and nginx serve only the tests, each with a private configuration: the packages must
  # not start their system-wide services.
  no_services=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    no_services=1
  fi
  apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
  [ $no_services = 0 ] || rm -f /usr/sbin/policy-rc.d
fi

# ---- third-party sources (Debian source packages) ---------------------------------------------
# Third-party builds live in a machine-wide cache outside the clone, so that fresh clones reuse
# them; .cache/third_party points there. Nothing third-party is ever inside the work tree proper.
machine_cache="${VELMORA_MACHINE_CACHE:-/var/cache/velmora}"
src="$machine_cache/src"
tp="$machine_cache/third_party"
mkdir -p "$src" "$tp"
if [ "$(readlink "$cache/third_party" 2>/dev/null)" != "$tp" ]; then
  rm -rf "$cache/third_party"
  ln -s "$tp" "$cache/third_party"
fi

fetch_source() {  # name -> prints the unpacked folder
  local name=$1 dir
  dir=$(find "$src" -maxdepth 1 -type d -name "$name-[0-9]*" | sort | tail -n 1)
  if [ -z "$dir" ]; then
    log "fetching the $name source package"
    # The newest version may exist only as a binary on some mirrors: fall back through the
    # versions apt knows, newest first.
    local v ok=0
    (cd "$src" && apt-get source -qq "$name" >/dev/null 2>&1) && ok=1
    if [ $ok = 0 ]; then
      for v in $(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -rV); do
        (cd "$src" && apt-get source -qq "$name=$v" >/dev/null 2>&1) && { ok=1; break; }
      done
    fi
    [ $ok = 1 ] || { log "could not fetch the $name source package"; exit 1; }
    dir=$(find "$src" -maxdepth 1 -type d -name "$name-[0-9]*" | sort | tail -n 1)
  fi
  echo "$dir"
}

# The compiler cache's store sits beside the third-party builds (see cmake/CompilerCache.cmake).
compiler_cache="$machine_cache/ccache"
mkdir -p "$compiler_cache"
if [ "$(readlink "$cache/ccache" 2>/dev/null)" != "$compiler_cache" ]; then
  rm -rf "$cache/ccache"
  ln -s "$compiler_cache" "$cache/ccache"
fi
# Room for every tree of a few clones (win, native, tsan, fuzz, release); ccache trims the oldest.
if ! grep -qx 'max_size = 8G' "$compiler_cache/ccache.conf" 2>/dev/null; then
  printf 'max_size = 8G\n' >"$compiler_cache/ccache.conf"
fi

jobs=$(nproc)

# ---- OpenSSL, static, for i686 Windows --------------------------------------------------------
ossl="$tp/openssl-i686"
# DSO support stays on: it is what pins a DLL that links OpenSSL statically, so that OpenSSL's
# exit handler never runs after the DLL has been unloaded.
ossl_options="mingw no-shared no-module no-tests no-asm"
if [ ! -f "$ossl/lib/libcrypto.a" ] || [ "$(cat "$ossl/.options" 2>/dev/null)" != "$ossl_options" ]; then
  dir=$(fetch_source openssl)
  log "cross-building OpenSSL from $(basename "$dir") (a few minutes)"
  bdir="$machine_cache/build-openssl-i686"
  rm -rf "$bdir" && mkdir -p "$bdir"
  (
    cd "$bdir"
    "$dir/Configure" $ossl_options \
      --cross-compile-prefix=i686-w64-mingw32- --prefix="$ossl" --libdir=lib >build.log 2>&1
    make -j"$jobs" build_libs >>build.log 2>&1
    make install_dev DESTDIR="$bdir/stage" >>build.log 2>&1
    echo "$ossl_options" >"$bdir/stage$ossl/.options"
    rm -rf "$ossl"
    mv "$bdir/stage$ossl" "$ossl"
  ) || { log "OpenSSL build failed; see $bdir/build.log"; tail -n 30 "$bdir/build.log" >&2; exit 1; }
fi

# ---- DBDriver.dll: SQLCipher (SQLite with sqlite3_key), serialized threading mode -----------
dbd="$tp/dbdriver"
if [ ! -f "$dbd/nokey/DBDriver.dll" ] || [ "$(cat "$dbd/.options" 2>/dev/null)" != "$ossl_options" ]; then
  dir=$(fetch_source sqlcipher)
  bdir="$machine_cache/build-sqlcipher"
  if [ ! -f "$bdir/sqlite3.c" ]; then
    log "generating the SQLCipher amalgamation from $(basename "$dir")"
    rm -rf "$bdir" && mkdir -p "$bdir"
    (
      cd "$bdir"
      "$dir/configure" --enable-tempstore=yes --disable-tcl CFLAGS="-DSQLITE_HAS_CODEC" \
        LDFLAGS=-lcrypto >build.log 2>&1
      make sqlite3.c >>build.log 2>&1
    ) || { log "amalgamation failed; see $bdir/build.log"; tail -n 30 "$bdir/build.log" >&2; exit 1; }
  fi
  log "cross-building DBDriver.dll"
  stage="$bdir/stage"
  rm -rf "$stage" && mkdir -p "$stage/nokey"
  entry_points="sqlite3_open16 sqlite3_busy_timeout sqlite3_close sqlite3_errmsg16 sqlite3_free
    sqlite3_step sqlite3_finalize sqlite3_last_insert_rowid sqlite3_prepare16 sqlite3_column_count
    sqlite3_column_text16 sqlite3_column_int sqlite3_column_double sqlite3_column_blob
    sqlite3_column_name16 sqlite3_column_decltype16 sqlite3_column_type sqlite3_column_bytes16
    sqlite3_key"
  { echo "LIBRARY DBDriver.dll"; echo "EXPORTS"; for e in $entry_points; do echo "  $e"; done; } >"$bdir/DBDriver.def"
  grep -v sqlite3_key "$bdir/DBDriver.def" >"$bdir/DBDriver-nokey.def"
  (
    cd "$bdir"
    i686-w64-mingw32-gcc -O2 -c sqlite3.c -o sqlite3.o -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL \
      -DSQLITE_THREADSAFE=1 -DSQLITE_TEMP_STORE=2 -DSQLITE_OS_WIN=1 -I"$ossl/include" >>build.log 2>&1
    link() {
      i686-w64-mingw32-gcc -shared -o "$1" sqlite3.o "$2" -L"$ossl/lib" -lcrypto \
        -lws2_32 -lcrypt32 -ladvapi32 -luser32 -static-libgcc -s >>build.log 2>&1
    }
    link "$stage/DBDriver.dll" DBDriver.def
    link "$stage/nokey/DBDriver.dll" DBDriver-nokey.def
    echo "$ossl_options" >"$stage/.options"
    rm -rf "$dbd"
    mv "$stage" "$dbd"
  ) || { log "DBDriver build failed; see $bdir/build.log"; tail -n 30 "$bdir/build.log" >&2; exit 1; }
fi

# ---- the project-private Wine prefixes, one per desktop (scripts/desktops.sh) ------------------
source "$root/scripts/desktops.sh"
export WINEARCH=win32 WINEDEBUG=-all
# No mono or gecko prompts, no menu entries or file associations outside the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Wine needs a display to set a prefix up. A display that set-up had to start is ended with
# set-up (after the Wine servers it served), so that the commands starting with set-up leave no
# Xvfb behind; a display that was already up stays.
setup_display=
setup_prefixes=()
use_display() {
  [ -n "$setup_display" ] && return 0
  local state="$cache/xvfb"
  if ! { [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; }; then
    trap end_setup_display EXIT
  fi
  setup_display=$("$root/scripts/xvfb-display")
}
end_setup_display() {
  local prefix
  for prefix in "${setup_prefixes[@]}"; do
    WINEPREFIX=$prefix timeout 60 wineserver -w 2>/dev/null ||
      WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  done
  local state="$cache/xvfb"
  if [ -f "$state/pid" ]; then
    kill "$(cat "$state/pid")" 2>/dev/null || true
    rm -f "$state/pid" "$state/display"
  fi
}
# Wine's first start takes half a minute of both cores, so a new clone's prefixes start as copies
# of a pristine one that the machine cache keeps per Wine version (a prefix holds no path of its
# clone); the settings below are then applied to each copy.
pristine="$machine_cache/wineprefix-$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.+~-' _)"
# Bump when the settings below change: existing prefixes then take them over.
prefix_settings=3
prepare_prefix() {
  local prefix=$1
  export WINEPREFIX=$prefix
  if [ ! -f "$prefix/system.reg" ]; then
    rm -rf "$prefix"
    if [ -f "$pristine/system.reg" ]; then
      log "copying the Wine prefix $(basename "$prefix") from the machine cache"
      cp -a "$pristine" "$prefix"
    else
      log "creating the Wine prefix $(basename "$prefix")"
      use_display
      setup_prefixes+=("$prefix")
      DISPLAY=$setup_display wineboot -i >/dev/null 2>&1
      wineserver -w
      # Published whole or not at all: clones that start together may both get here.
      { cp -a "$prefix" "$pristine.new.$$" && mv -T "$pristine.new.$$" "$pristine"; } 2>/dev/null ||
        rm -rf "$pristine.new.$$"
    fi
  fi
  if [ "$(cat "$prefix/.velmora-settings" 2>/dev/null)" != "$prefix_settings" ]; then
    log "applying the Wine prefix settings to $(basename "$prefix")"
    # A CJK font for the Chinese texts, standing in for the fonts the dialogs name.
    cp /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$prefix/drive_c/windows/Fonts/"
    # Marlett draws the caption buttons of the windows Wine decorates itself.
    cp /usr/share/wine/fonts/marlett.ttf "$prefix/drive_c/windows/Fonts/"
    local reg="$cache/prefix-settings.reg"
    {
      printf 'Windows Registry Editor Version 5.00\r\n\r\n'
      printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
      for face in "宋体" "SimSun" "NSimSun" "新宋体" "MS Shell Dlg" "MS Shell Dlg 2"; do
        printf '"%s"="WenQuanYi Micro Hei"\r\n' "$face"
      done
      printf '\r\n'
      # A crashing test process ends at once instead of waiting in a debugger or a crash dialog.
      printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]\r\n'
      printf '"Debugger"=-\r\n\r\n'
      printf '[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n"ShowCrashDialog"=dword:00000000\r\n\r\n'
      # Xvfb runs no window manager: Wine manages its own windows, draws their captions, and does
      # not wait for a manager's answer each time a window is hidden.
      printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n\r\n'
    } | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
    # regedit returns once the server holds the keys (a running server may be persistent, so no
    # waiting for it to exit here).
    use_display
    setup_prefixes+=("$prefix")
    DISPLAY=$setup_display wine regedit /S "$(winepath -w "$reg")" >/dev/null 2>&1
    echo "$prefix_settings" >"$prefix/.velmora-settings"
  fi
  # The user folders of the prefix are real folders inside it, not links to the host's home: the
  # client's database then lives in the prefix, and clones never share it.
  local user_dir name
  for user_dir in "$prefix"/drive_c/users/*/; do
    for name in Desktop Documents Downloads Music Pictures Videos Templates; do
      if [ -L "$user_dir$name" ]; then
        rm "$user_dir$name"
        mkdir -p "$user_dir$name"
      fi
    done
  done
}
for desktop in $(seq 1 "$VELMORA_DESKTOPS"); do
  prepare_prefix "$(desktop_prefix "$root" "$desktop")"
done
log "ready"
