#!/usr/bin/env bash
# velupdater.exe exports the twelve MXP_ functions by their plain names, and nothing else.
set -euo pipefail
exe=$1
expected="MXP_CheckLoad MXP_GetAttrValue MXP_GetChild MXP_GetChildByIndex MXP_GetChildCount
MXP_GetFirstChildNode MXP_GetNextNode MXP_Init MXP_LoadBuffer MXP_LoadFile MXP_Release
MXP_ReportError"
expected=$(echo $expected | tr ' ' '\n' | sort)
# The name table: lines "[   n] NAME" after "[Ordinal/Name Pointer] Table".
actual=$(i686-w64-mingw32-objdump -p "$exe" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[[:space:]]*\[/ {print $NF; next} t {t=0}' |
  sort)
if [ "$actual" != "$expected" ]; then
  echo "export names of $exe differ:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "$exe exports the twelve MXP_ names"
