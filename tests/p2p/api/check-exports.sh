#!/usr/bin/env bash
# The fifteen P2PA_ exports, as the tools of each platform list them:
#   check-exports.sh native libpontel.so   "nm -D": each plain name, a defined function
#   check-exports.sh windows Pontel.dll    the export table: each stdcall-decorated name
#                                          ("P2PA_Name@bytes"), the underscore form and the plain name
set -euo pipefail
kind=$1 library=$2
exports="SetServerInfo@16 SetServerIp@12 TraversalStart@8 TraversalRelease@0 OpenConnection@20
  CloseConnection@4 SetCalleeClientInfo@8 StartLink@12 StartGatherAddress@8 StartLinkTest@12
  SetTMNegotiateResult@12 ActiveChannel@8 SendData@12 SendMediaData@8 SendFTData@8"
case "$kind" in
  native) listed=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}') ;;
  windows)
    # Export table lines: "[ordinal] name" after "[Ordinal/Name Pointer] Table".
    listed=$(i686-w64-mingw32-objdump -p "$library" |
      awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF} on && /^$/ {on = 0}') ;;
  *) echo "usage: check-exports.sh native|windows LIBRARY" >&2; exit 2 ;;
esac
missing=0 count=0
for entry in $exports; do
  name=P2PA_${entry%@*}
  if [ "$kind" = native ]; then
    wanted="$name"
  else
    wanted="$name P2PA_$entry _P2PA_$entry"
  fi
  for w in $wanted; do
    if ! grep -qxF "$w" <<<"$listed"; then
      echo "$library: $w is not exported" >&2
      missing=1
    fi
  done
  count=$((count + 1))
done
[ $missing -eq 0 ] || exit 1
echo "$library exports all $count P2PA_ functions ($kind names)"
