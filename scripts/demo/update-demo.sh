#!/usr/bin/env bash
# Update demo: real updates of the stand-in client from 2.1.1 to 2.1.2. The publisher makes a
# release from two client folders, the update server serves it, and velupdater.exe updates the
# client: interactively in both UI languages (the client holds one of its files, so the updater
# asks to close it, installs, and starts it again; pictures of the release notes, the download
# progress and the finished install go to the output folder), then unattended (launch mode 1,
# update policy 2: no window, the client is told copy-data 10) with a signed release: the demo
# makes its own release key, the updater demands signatures by it, refuses a tampered manifest
# and installs the signed release.
#
# usage: scripts/demo/update-demo.sh [BUILD_DIR]   (default build/win; the native tree's update
#        server is taken from build/native)
set -euo pipefail
source "$(dirname "$0")/updater-demo.bash"

out="${VELMORA_DEMO_OUT:-$(mktemp -d /tmp/velmora-update-demo.XXXXXX)}"
mkdir -p "$out"
server="$root/build/native/tools/update_server/update_server"
publisher="$build/tools/publisher/publisher.exe"
old_client="$build/tools/client/2.1.1.0/Velmora.exe"
demo_driver="$build/tests/updater/e2e/update_demo_driver.exe"
for f in "$server" "$publisher" "$old_client" "$demo_driver"; do
  [ -f "$f" ] || { echo "missing $f (build both trees first)" >&2; exit 1; }
done
key=3479_ouisby_bdqbyyp_6001

work=$(mktemp -d /tmp/velmora-update-demo-work.XXXXXX)
chmod 755 "$work"
server_pid=
db=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  if [ -n "$db" ]; then
    rm -f "$db"
    [ -f "$db.before-update-demo" ] && mv "$db.before-update-demo" "$db"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

step "two client releases"
mkdir -p "$work/c211/bin" "$work/c212/bin" "$work/c212/data"
cp "$old_client" "$work/c211/Velmora.exe"
cp "$client" "$work/c212/Velmora.exe"
echo "core 2.1.1" >"$work/c211/bin/core.dll"
echo "core 2.1.2" >"$work/c212/bin/core.dll"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/c212/data/new.dat"
printf '下载速度更快\n修复了托盘图标的提示\n' >"$work/notes-chs.txt"
printf '下載速度更快\n修復了托盤圖示的提示\n' >"$work/notes-cht.txt"
(cd "$work" && find c211 c212 -type f | sort)

step "a release key of the demo's own (P-256, OpenSSL)"
openssl ecparam -name prime256v1 -genkey -noout -out "$work/release.key"
public_key=$(openssl pkey -in "$work/release.key" -pubout -outform DER | base64 -w0)
echo "public key (VELMORA_RELEASE_PUBLIC_KEYS): $public_key"

step "the publisher makes release 2.1.2, signed"
"$run" "$publisher" --client "$(winpath "$work/c212")" --from "$(winpath "$work/c211")" \
  --out "$(winpath "$work/release")" --notes "chs=$(winpath "$work/notes-chs.txt")" \
  --notes "cht=$(winpath "$work/notes-cht.txt")" --sign-key "$(winpath "$work/release.key")" |
  tr -d '\r'
(cd "$work/release" && find . -type f | sort)
grep -o '<file [^>]*>bin/core.dll' "$work/release/win-client-update-2.1.2.xml"

step "the update server serves it"
# A stall in the middle of the largest file keeps the progress bar visible for the picture.
echo "/patch/data/new.dat stall-middle 3000" >"$work/control"
"$server" --root "$work/release" --listen 127.0.0.1:0 --port-file "$work/port" \
  --log "$out/update-demo-requests.log" --control "$work/control" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
echo "update server on 127.0.0.1:$port; its request log: $out/update-demo-requests.log"

# A fresh install folder of 2.1.1 pointed at the server, and the client's database.
prepare() {  # folder language policy
  rm -rf "$1"
  cp -r "$work/c211" "$1"
  cp "$driver" "$1/"
  printf '[SERVER]\r\nmain_control=127.0.0.1:%s\r\n' "$port" >"$1/razodev.ini"
  if [ -z "$db" ]; then
    local windb
    windb=$("$run" "$probe" "path=$(winpath "$1")\\Velmora.exe" | sed -n 's/^database: //p' | tr -d '\r')
    db=$("$run" winepath -u "$windb" 2>/dev/null | tr -d '\r')
    [ -n "$db" ] || { echo "cannot locate the documents folder" >&2; exit 1; }
    [ -f "$db" ] && mv "$db" "$db.before-update-demo"
  fi
  bash "$root/tests/support/make-fixture-db.sh" "$db" "$key" \
    "CREATE TABLE general_config(id INT NOT NULL, strval CHAR(255) NOT NULL DEFAULT '', PRIMARY KEY (id));" \
    "INSERT INTO general_config VALUES(2, '$2'), (17, '$3');"
}

status=0
for language in chs cht; do
  step "interactive update, UI language $language (launch mode 0, update policy 0)"
  prepare "$work/install-$language" "$language" 0
  "$run" "$demo_driver" "$(winpath "$work/install-$language")" "$(winpath "$out")" "$language" |
    tr -d '\r' || status=1
done

# The updaters above are built without release keys and take the signed release like any other.
# From here on the updater demands signatures by the demo's key: the test build reads it from
# VELMORA_TEST_RELEASE_PUBLIC_KEYS, standing in for the build setting VELMORA_RELEASE_PUBLIC_KEYS.
step "unattended update of a tampered release: refused (launch mode 1, update policy 2)"
sed 's/core.dll</core.dlI</' "$work/release/win-client-update-2.1.2.xml" >"$work/release/tampered.xml"
echo "/win-client-update-2.1.2.xml serve tampered.xml" >"$work/control"
echo "the server now answers the manifest with a copy that names another file"
prepare "$work/install-unattended" chs 2
lines_before=$(wc -l <"$out/update-demo-requests.log")
VELMORA_TEST_RELEASE_PUBLIC_KEYS=$public_key \
  "$run" "$demo_driver" "$(winpath "$work/install-unattended")" "$(winpath "$out")" refused |
  tr -d '\r' || status=1
echo "requests of the refused update:"
tail -n +$((lines_before + 1)) "$out/update-demo-requests.log" | sed 's/^/  /'

step "unattended update of the signed release (launch mode 1, update policy 2)"
: >"$work/control"
prepare "$work/install-unattended" chs 2
VELMORA_TEST_RELEASE_PUBLIC_KEYS=$public_key \
  "$run" "$demo_driver" "$(winpath "$work/install-unattended")" "$(winpath "$out")" unattended |
  tr -d '\r' || status=1

echo
echo "output folder: $out"
exit $status
