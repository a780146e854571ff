#!/usr/bin/env bash
# Start-up demo: the stand-in main client runs; velupdater.exe is started with a key/value
# command line under Wine and reads the client's settings from its encrypted database (the
# dialog comes up in Traditional Chinese, as the database says); a second start in configure mode
# is handed over to it, and it clears the pending-install flag in that database. The updater's
# own start-up code then looks the client's window up and asks it to close (the client's log
# shows the request with its verification code). A screenshot is left in the output folder.
#
# usage: scripts/demo/startup-demo.sh [BUILD_DIR]   (default build/win, as scripts/test.sh makes it)
set -euo pipefail
source "$(dirname "$0")/updater-demo.bash"

if [ -n "${VELMORA_DEMO_OUT:-}" ]; then
  out="$VELMORA_DEMO_OUT/startup"
  rm -rf "$out"
  mkdir -p "$out"
else
  out=$(mktemp -d /tmp/velmora-startup-demo.XXXXXX)
fi
install="$out/Velmora"
mkdir -p "$install"
cp "$client" "$driver" "$install/"
code=demo-code-2026
key=3479_ouisby_bdqbyyp_6001
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${db:-}" ]; then
    rm -f "$db"
    [ -f "$db.before-demo" ] && mv "$db.before-demo" "$db"
  fi
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "the main client's database, encrypted with its key (sqlcipher)"
windb=$("$run" "$probe" "path=$(winpath "$install")\\Velmora.exe" | sed -n 's/^database: //p' | tr -d '\r')
db=$("$run" winepath -u "$windb" 2>/dev/null | tr -d '\r')
[ -n "$db" ] || { echo "cannot locate the documents folder" >&2; exit 1; }
[ -f "$db" ] && mv "$db" "$db.before-demo"
mkdir -p "$(dirname "$db")"
sqlcipher "$db" >/dev/null <<SQL
PRAGMA key = '$key';
CREATE TABLE general_config(id INT NOT NULL, strval CHAR(255) NOT NULL DEFAULT '', PRIMARY KEY (id));
INSERT INTO general_config VALUES(2, ' cht '), (17, '2'), (18, '1');
SQL
echo "$db: $(head -c 16 "$db" | od -An -tx1 | tr -s ' ') ... (no SQLite header: encrypted)"
echo "rows: $(printf "PRAGMA key = '%s';\nSELECT id || '=' || quote(strval) FROM general_config;\n" "$key" | sqlcipher "$db" | tr '\n' ' ')"

step "stand-in main client Velmora.exe (2.1.2.0)"
"$run" "$install/Velmora.exe" --log "$(winpath "$out/client.log")" --code "$code" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$out/client.log" 2>/dev/null && break; sleep 0.2; done
cat "$out/client.log"
hwnd=$(sed -n 's/^ready hwnd=\([0-9]*\).*/\1/p' "$out/client.log")

args="auth=$code|path=$(winpath "$install")\\Velmora.exe|wnd=Velmora管理|handle=$hwnd"
step "velupdater.exe $args|mode=0"
"$run" "$updater" "$args|mode=0" &
pids+=($!)
# Wait for the dialog's window (xwininfo, where x11-utils is installed), then let it paint.
for _ in $(seq 100); do
  command -v xwininfo >/dev/null || { sleep 6; break; }
  xwininfo -root -tree 2>/dev/null | grep -q 'Velmora更新' && break
  sleep 0.2
done
sleep 1
xwd -root -silent | convert xwd:- "$out/startup-demo.png"
echo "screenshot: $out/startup-demo.png (the updater's dialog in Traditional Chinese, the client beside it)"

step "second velupdater.exe in configure mode: handed over (request 202) to the running one"
"$run" "$updater" "$args|mode=3"
for _ in $(seq 50); do
  # The updater may be writing the database at that moment: a locked read just tries again.
  now=$(printf "PRAGMA key = '%s';\nSELECT strval FROM general_config WHERE id=18;\n" "$key" |
    sqlcipher "$db" 2>/dev/null) || now=locked
  [ "$now" = 0 ] && break
  sleep 0.2
done
echo "pending flag (id 18) in the encrypted database is now: '$now' (was '1')"
ls "$install"

step "the updater's start-up code finds the client's window and sends the close request"
"$run" "$probe" --close "$args|mode=1"
for _ in $(seq 50); do grep -q '^exit' "$out/client.log" && break; sleep 0.2; done
step "the client's log"
cat "$out/client.log"
echo
echo "output folder: $out"
