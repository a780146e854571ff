#!/usr/bin/env bash
# Checks that each given file is a PE32 i386 image whose import table names only DLLs that ship
# with Windows (so no MinGW runtime or OpenSSL DLL has to travel with it).
set -euo pipefail
system_dlls=" kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll comctl32.dll ole32.dll
  oleaut32.dll ws2_32.dll wininet.dll version.dll msvcrt.dll crypt32.dll iphlpapi.dll shlwapi.dll
  comdlg32.dll bcrypt.dll uxtheme.dll rpcrt4.dll riched20.dll msimg32.dll winmm.dll "
system_dlls=$(echo "$system_dlls" | tr '\n' ' ')
system_dlls=" $system_dlls "
status=0
for f in "$@"; do
  if ! i686-w64-mingw32-objdump -f "$f" | grep -q 'file format pei-i386'; then
    echo "$f: not a PE32 i386 image" >&2
    status=1
  fi
  while read -r dll; do
    lower=$(echo "$dll" | tr 'A-Z' 'a-z')
    case "$system_dlls" in
      *" $lower "*) ;;
      *) echo "$f imports $dll, which is not a Windows system DLL" >&2; status=1 ;;
    esac
  done < <(i686-w64-mingw32-objdump -p "$f" | awk '/DLL Name:/ {print $3}')
done
[ $status -eq 0 ] && echo "deliverables import only Windows system DLLs: $*"
exit $status
