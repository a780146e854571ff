#!/usr/bin/env bash
# Benchmark, not a test: one unattended patch update of 200 files / 50 MiB end to end (service
# query, manifest, downloads with MD5 checks, install) by velupdater.exe under Wine, beside a shell
# baseline that fetches the same files from the same update server with curl, checks them with
# md5sum and moves them into place with mv. Both figures and their ratio are printed.
#
# usage: scripts/bench-update.sh [FILES] [TOTAL_MIB]   (defaults 200 and 50; build both trees first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-200}
total_mib=${2:-50}
win=$root/build/win
server=$root/build/native/tools/update_server/update_server
updater=$win/updater/app/velupdater.exe
publisher=$win/tools/publisher/publisher.exe
old_client=$win/tools/client/2.1.1.0/Velmora.exe
new_client=$win/tools/client/2.1.2.0/Velmora.exe
probe=$win/tools/client/updater_startup_probe.exe
driver=$root/.cache/third_party/dbdriver/DBDriver.dll
for f in "$server" "$updater" "$publisher" "$old_client" "$new_client" "$probe" "$driver"; do
  [ -f "$f" ] || { echo "missing $f (build both trees first: bash scripts/test.sh)" >&2; exit 1; }
done
run=$root/scripts/wine-run
export WINEDEBUG=-all
export DISPLAY="${DISPLAY:-$("$root/scripts/xvfb-display")}"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

work=$(mktemp -d /tmp/velmora-bench-update.XXXXXX)
chmod 755 "$work"
server_pid=
db=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  if [ -n "$db" ]; then
    rm -f "$db"
    [ -f "$db.before-bench" ] && mv "$db.before-bench" "$db"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== two client releases: $files files, $total_mib MiB changed"
size=$((total_mib * 1024 * 1024 / files))
mkdir -p "$work/c211" "$work/c212"
cp "$old_client" "$work/c211/Velmora.exe"
cp "$new_client" "$work/c212/Velmora.exe"
for i in $(seq 1 "$files"); do
  sub=data/d$((i % 10))
  mkdir -p "$work/c211/$sub" "$work/c212/$sub"
  echo "old $i" >"$work/c211/$sub/f$i.dat"
  head -c "$size" /dev/urandom >"$work/c212/$sub/f$i.dat"
done

echo "== publish"
"$run" "$publisher" --client "$(winpath "$work/c212")" --from "$(winpath "$work/c211")" \
  --out "$(winpath "$work/release")" | tr -d '\r'

"$server" --root "$work/release" --listen 127.0.0.1:0 --port-file "$work/port" \
  --log "$work/requests.log" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
base=http://127.0.0.1:$port

# The install folder of release 2.1.1, pointed at the server, with update policy 2.
install=$work/install
cp -r "$work/c211" "$install"
cp "$driver" "$install/"
printf '[SERVER]\r\nmain_control=127.0.0.1:%s\r\n' "$port" >"$install/razodev.ini"
windb=$("$run" "$probe" "path=$(winpath "$install")\\Velmora.exe" | sed -n 's/^database: //p' | tr -d '\r')
db=$("$run" winepath -u "$windb" 2>/dev/null | tr -d '\r')
[ -n "$db" ] || { echo "cannot locate the documents folder" >&2; exit 1; }
[ -f "$db" ] && mv "$db" "$db.before-bench"
bash "$root/tests/support/make-fixture-db.sh" "$db" 3479_ouisby_bdqbyyp_6001 \
  "CREATE TABLE general_config(id INT NOT NULL, strval CHAR(255) NOT NULL DEFAULT '', PRIMARY KEY (id));" \
  "INSERT INTO general_config VALUES(2, 'chs'), (17, '2');"

# Both read the release from the page cache.
cat "$work"/release/patch/data/*/* >/dev/null

echo "== velupdater.exe, launch mode 1, update policy 2"
start=$(date +%s.%N)
"$run" "$updater" "path=$(winpath "$install")\\Velmora.exe|mode=1" >/dev/null
end=$(date +%s.%N)
ours=$(echo "$end - $start" | bc -l)
( cd "$work/c212" && find . -type f -exec md5sum {} + ) | sort -k2 >"$work/expected.md5"
( cd "$install" && md5sum $(cd "$work/c212" && find . -type f) ) | sort -k2 >"$work/got.md5"
if ! cmp -s "$work/expected.md5" "$work/got.md5"; then
  echo "the update did not install release 2.1.2" >&2
  diff "$work/expected.md5" "$work/got.md5" | head >&2
  exit 1
fi
fetched=$(grep -c '^GET /patch/' "$work/requests.log")
echo "installed; $fetched patch files fetched"

echo "== baseline: curl, md5sum, mv"
baseline=$work/baseline
mkdir -p "$baseline"
start=$(date +%s.%N)
curl -s -X POST -d action=win-client-update "$base/client/dud/version/update" >"$work/answer.xml"
curl -s -o "$work/manifest.xml" "$base/win-client-update-2.1.2.xml"
# name<TAB>md5 of every patch file in the manifest
sed -n 's/.*hash="\([0-9a-f]*\)">\([^<]*\)<\/\(main\|file\)>.*/\2\t\1/p' "$work/manifest.xml" >"$work/list"
mkdir -p "$baseline/.tmp"
while IFS=$'\t' read -r name hash; do
  tmp=$baseline/.tmp/${name//\//_}
  curl -s -o "$tmp" "$base/patch/$name"
  [ "$(md5sum "$tmp" | cut -d' ' -f1)" = "$hash" ] || { echo "baseline: bad $name" >&2; exit 1; }
  mkdir -p "$baseline/$(dirname "$name")"
  mv "$tmp" "$baseline/$name"
done <"$work/list"
end=$(date +%s.%N)
theirs=$(echo "$end - $start" | bc -l)

printf 'velupdater.exe: %.2f s   curl+md5sum+mv: %.2f s   ratio %.2f (goal: at most 1.5)\n' \
  "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
