#!/usr/bin/env bash
# User-interface demo: velupdater.exe runs with the stand-in main client's settings (its encrypted
# database names the UI language and the two link addresses). In launch mode 1 the main dialog is
# created but never put on screen; in launch mode 0 it comes up at once, with its tray icon in
# Wine's system tray. Screenshots of both starts go to the output folder.
#
# usage: scripts/demo/ui-demo.sh [BUILD_DIR] [LANGUAGE]   (defaults build/win and chs)
set -euo pipefail
source "$(dirname "$0")/updater-demo.bash"
language=${2:-chs}

out="${VELMORA_DEMO_OUT:-$(mktemp -d /tmp/velmora-ui-demo.XXXXXX)}"
mkdir -p "$out"
work=$(mktemp -d /tmp/velmora-ui-demo-install.XXXXXX)
install="$work/Velmora"
mkdir -p "$install"
cp "$client" "$driver" "$install/"
key=3479_ouisby_bdqbyyp_6001
title="Velmora更新"
pid=""
stop_updater() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    pid=""
  fi
}
cleanup() {
  stop_updater
  if [ -n "${db:-}" ]; then
    rm -f "$db"
    [ -f "$db.before-ui-demo" ] && mv "$db.before-ui-demo" "$db"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

# X windows of the updater's main dialog: "<id> <map state>" per line.
dialog_windows() {
  { xwininfo -root -tree 2>/dev/null || true; } | { grep -F "\"$title\": (\"velupdater.exe\"" || true; } |
    awk '{print $1}' |
    while read -r id; do
      printf '%s %s\n' "$id" "$(xwininfo -id "$id" | sed -n 's/^ *Map State: //p')"
    done
}

step "the stand-in client's settings, in its encrypted database"
windb=$("$run" "$probe" "path=$(winpath "$install")\\Velmora.exe" | sed -n 's/^database: //p' | tr -d '\r')
db=$("$run" winepath -u "$windb" 2>/dev/null | tr -d '\r')
[ -n "$db" ] || { echo "cannot locate the documents folder" >&2; exit 1; }
[ -f "$db" ] && mv "$db" "$db.before-ui-demo"
bash "$root/tests/support/make-fixture-db.sh" "$db" "$key" \
  "CREATE TABLE general_config(id INT NOT NULL, strval CHAR(255) NOT NULL DEFAULT '', PRIMARY KEY (id));" \
  "INSERT INTO general_config VALUES(2, '$language'), (5, 'http://www.velmora.example/home'), (17, '0'), (22, 'http://www.velmora.example/download');"
printf "PRAGMA key = '%s';\nSELECT id || ' = ' || quote(strval) FROM general_config;\n" "$key" |
  sqlcipher "$db"

args="path=$(winpath "$install")\\Velmora.exe|wnd=Velmora管理"

step "launch mode 1 (background): the dialog exists but is never shown"
"$run" "$updater" "$args|mode=1" &
pid=$!
for _ in $(seq 100); do [ -n "$(dialog_windows)" ] && break; sleep 0.1; done
# Watched for two seconds: the dialog manager would show it as soon as the dialog runs idle.
for _ in $(seq 20); do
  windows=$(dialog_windows)
  if echo "$windows" | grep -q IsViewable; then
    echo "the hidden dialog is on screen" >&2
    exit 1
  fi
  sleep 0.1
done
echo "${windows:-no X window for the dialog at all}"
xwd -root -silent | convert xwd:- "$out/ui-demo-mode1.png"
echo "screenshot: $out/ui-demo-mode1.png (no dialog on screen)"
stop_updater

step "launch mode 0 (interactive): the dialog and its tray icon"
"$run" "$updater" "$args|mode=0" &
pid=$!
shown=""
for _ in $(seq 100); do
  shown=$(dialog_windows | awk '$2 == "IsViewable" {print $1; exit}')
  [ -n "$shown" ] && break
  sleep 0.1
done
[ -n "$shown" ] || { echo "the dialog did not come up" >&2; exit 1; }
# Give the dialog its first paint before the picture is taken.
sleep 1
import -window "$shown" "$out/ui-demo-mode0-dialog.png"
xwd -root -silent | convert xwd:- "$out/ui-demo-mode0.png"
echo "dialog window $shown"
echo "screenshots: $out/ui-demo-mode0-dialog.png (the dialog), $out/ui-demo-mode0.png (the screen)"
stop_updater
echo
echo "output folder: $out"
