#!/usr/bin/env bash
# The main job: builds both deliverables and runs them for real under Wine (and natively for
# Pontel) against local stand-in servers and the stand-in main client. Each part of the demo is a
# script in scripts/demo/; their output (logs, screenshots) goes to out/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

source scripts/session.sh
session_start

build_trees

export VELMORA_DEMO_OUT="$root/out/demo"
export BUILD="$root/build/native"  # the native tree, for the Pontel demo
mkdir -p "$VELMORA_DEMO_OUT"
echo "== deliverables"
for f in build/win/updater/app/velupdater.exe build/win/p2p/Pontel.dll; do
  [ -f "$f" ] || continue
  printf '%s: %s\n' "$f" "$(file -b "$f" | cut -d, -f1-2)"
  i686-w64-mingw32-objdump -p "$f" | awk '/DLL Name/ {printf "  imports %s\n", $3}'
done
status=0
for part in scripts/demo/*.sh; do
  [ -f "$part" ] || continue
  echo "== $(basename "$part" .sh)"
  bash "$part" || { echo "demo part $part failed" >&2; status=1; }
done
if [ "$(id -u)" = 0 ]; then
  echo "== p2p-demo behind a port-restricted cone NAT (network namespaces)"
  bash scripts/demo/p2p-demo.sh --nat portrestricted || { echo "NAT demo failed" >&2; status=1; }
fi
echo "== output in $VELMORA_DEMO_OUT"
exit $status
