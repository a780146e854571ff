# Sourced by the updater demos: locates the built updater, stand-in client, start-up probe and
# database driver in BUILD_DIR (first argument, default build/win), and the Wine runner.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build/win}" && pwd)
run="$root/scripts/wine-run"
export WINEDEBUG=-all
export DISPLAY="${DISPLAY:-$("$root/scripts/xvfb-display")}"

updater="$build/updater/app/velupdater.exe"
client="$build/tools/client/2.1.2.0/Velmora.exe"
probe="$build/tools/client/updater_startup_probe.exe"
driver="$root/.cache/third_party/dbdriver/DBDriver.dll"
for f in "$updater" "$client" "$probe" "$driver"; do
  [ -f "$f" ] || { echo "missing $f (build first: bash scripts/test.sh)" >&2; exit 1; }
done

# A host path as Wine programs see it.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
