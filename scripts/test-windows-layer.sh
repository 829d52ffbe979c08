#!/bin/sh
# Cross-compiles the Qt-free platform layer and its tests for Windows with mingw-w64
# and runs them under wine, in a throw-away prefix inside the build folder.
# Usage: scripts/test-windows-layer.sh [build-folder]   (default: build-windows)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-windows"}
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -G Ninja \
    -DTAVO_PLATFORM_ONLY=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j 2

# One wine server for the whole run instead of one per test program; a server left
# over from an earlier run of this prefix is stopped first.
WINEPREFIX="$build/wineprefix"
export WINEPREFIX
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

cd "$build"
ctest --output-on-failure
