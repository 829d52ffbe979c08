#!/usr/bin/env bash
# Builds the Windows program and its test programs against the Windows dependencies
# (scripts/windows-sdk.sh builds those once per machine), then gathers the program with
# what it needs into DIST_DIR/tavo-installer/ and zips it as
# DIST_DIR/tavo-installer-win64.zip, the file a user downloads.
# Usage: scripts/windows-build.sh [BUILD_DIR [DIST_DIR]] [CMAKE_OPTION...]
#   defaults build/windows and dist; options such as -DTAVO_DOWNLOAD_HOST=... as on Linux.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=build/windows
dist=dist
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then dist=$1; shift; fi
mkdir -p "$build" "$dist"
build=$(cd "$build" && pwd)
dist=$(cd "$dist" && pwd)

sdk=$("$root/scripts/windows-sdk.sh" | tail -1)
# Qt's own wrapper loads the toolchain Qt was built with, which also finds libzip and OpenSSL.
"$sdk/bin/qt-cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
"$root/scripts/windows-deploy.sh" "$build" "$sdk" "$dist"
