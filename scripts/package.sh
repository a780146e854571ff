#!/usr/bin/env bash
# Builds the release configuration (no tests, no test hooks; optimised) and writes dist/:
#   velupdater.exe, DBDriver.dll, Pontel.dll   stripped, ready for an installer
#   sdk/                                       Pontel SDK (header, .def, import libraries for
#                                              MinGW and Microsoft's toolchain, native
#                                              libpontel.so with pkg-config and CMake package,
#                                              example caller)
#   CONTENTS.txt                               every file with its version, size and SHA-256
# Release trees: build/release-win and build/release-native.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# Pontel carries no version resource; this is the SDK's version (pkg-config, CMake package).
pontel_version=1.0.0
jobs=$(nproc)
win="$root/build/release-win"
native="$root/build/release-native"
dist="$root/dist"
sdk="$dist/sdk"

log() { printf '[package] %s\n' "$*" >&2; }

log "building the release trees"
cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$win" -j"$jobs" --target velupdater Pontel
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTING=OFF >/dev/null
cmake --build "$native" -j"$jobs" --target Pontel

log "writing $dist"
rm -rf "$dist"
mkdir -p "$sdk/include" "$sdk/windows" "$sdk/linux/include" "$sdk/linux/lib/pkgconfig" \
  "$sdk/linux/lib/cmake/Pontel" "$sdk/example"
strip_win=i686-w64-mingw32-strip
install -m 0755 "$win/updater/app/velupdater.exe" "$dist/velupdater.exe"
install -m 0755 "$win/p2p/Pontel.dll" "$dist/Pontel.dll"
install -m 0755 .cache/third_party/dbdriver/DBDriver.dll "$dist/DBDriver.dll"
"$strip_win" --strip-all "$dist/velupdater.exe"
"$strip_win" --strip-unneeded "$dist/Pontel.dll" "$dist/DBDriver.dll"

# The SDK. The .def is the one the release DLL was linked with (generated from the export list).
install -m 0644 p2p/api/pontel.h "$sdk/include/pontel.h"
install -m 0644 p2p/api/pontel.h "$sdk/linux/include/pontel.h"
install -m 0644 "$win/p2p/Pontel.def" "$sdk/windows/Pontel.def"
# One import library per toolchain. Both import every name of the .def by that name, so a
# caller's __stdcall reference (_P2PA_Name@bytes) binds to the decorated export.
i686-w64-mingw32-dlltool -m i386 -d "$sdk/windows/Pontel.def" -D Pontel.dll \
  -l "$sdk/windows/libpontel.dll.a"
if command -v llvm-dlltool >/dev/null; then
  # The short import format link.exe itself writes.
  llvm-dlltool -m i386 -d "$sdk/windows/Pontel.def" -D Pontel.dll -l "$sdk/windows/Pontel.lib"
else
  i686-w64-mingw32-dlltool -m i386 -d "$sdk/windows/Pontel.def" -D Pontel.dll \
    -l "$sdk/windows/Pontel.lib"
fi
install -m 0755 "$native/p2p/libpontel.so" "$sdk/linux/lib/libpontel.so"
strip --strip-unneeded "$sdk/linux/lib/libpontel.so"
sed "s/@PONTEL_VERSION@/$pontel_version/" sdk/pontel.pc.in >"$sdk/linux/lib/pkgconfig/pontel.pc"
install -m 0644 sdk/PontelConfig.cmake.in "$sdk/linux/lib/cmake/Pontel/PontelConfig.cmake"
cat >"$sdk/linux/lib/cmake/Pontel/PontelConfigVersion.cmake" <<VERSION
# Same major version and at least the version asked for; 64-bit callers only.
set(PACKAGE_VERSION "$pontel_version")
set(PACKAGE_VERSION_COMPATIBLE FALSE)
if(NOT PACKAGE_FIND_VERSION OR (PACKAGE_FIND_VERSION_MAJOR EQUAL ${pontel_version%%.*}
   AND NOT PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION))
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
if(NOT CMAKE_SIZEOF_VOID_P STREQUAL "8")
  set(PACKAGE_VERSION "\${PACKAGE_VERSION} (64-bit)")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
VERSION
install -m 0644 sdk/README.txt "$sdk/README.txt"
install -m 0644 sdk/example/pontel_example.c sdk/example/CMakeLists.txt "$sdk/example/"

# The contents list: versions from the version resource and the third-party sources.
updater_version=$(sed -n 's/^ *FILEVERSION *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\).*/\1.\2.\3.\4/p' \
  updater/ui/version.rc)
sqlcipher_version=$(basename "$(find /var/cache/velmora/src -maxdepth 1 -type d -name 'sqlcipher-[0-9]*' | sort | tail -n 1)" | sed 's/^sqlcipher-//')
openssl_version=$(sed -n 's/^# *define OPENSSL_VERSION_TEXT *"\(.*\)".*/\1/p' \
  .cache/third_party/openssl-i686/include/openssl/opensslv.h | head -n 1)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
version_of() {
  case "$1" in
    velupdater.exe) echo "$updater_version" ;;
    DBDriver.dll) echo "SQLCipher $sqlcipher_version" ;;
    Pontel.dll) echo "$pontel_version (${openssl_version:-OpenSSL} linked in)" ;;
    sdk/linux/lib/libpontel.so) echo "$pontel_version" ;;
    sdk/*) echo "$pontel_version" ;;
    *) echo "-" ;;
  esac
}
{
  echo "Velmora release package, built $(date -u +%Y-%m-%dT%H:%MZ) from commit $commit"
  echo
  printf '%-44s %-36s %10s  %s\n' "File" "Version" "Bytes" "SHA-256"
  (cd "$dist" && find . -type f ! -name CONTENTS.txt | sed 's|^\./||' | LC_ALL=C sort) |
    while read -r f; do
      printf '%-44s %-36s %10s  %s\n' "$f" "$(version_of "$f")" "$(stat -c %s "$dist/$f")" \
        "$(sha256sum "$dist/$f" | cut -d' ' -f1)"
    done
} >"$dist/CONTENTS.txt"
log "done: $(find "$dist" -type f | wc -l) files"
cat "$dist/CONTENTS.txt"
