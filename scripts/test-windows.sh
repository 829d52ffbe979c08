#!/usr/bin/env bash
# The Windows program and its test suites: built with scripts/windows-build.sh and run as
# Windows programs under wine through ctest, in a throw-away prefix in the build folder.
# Usage: scripts/test-windows.sh [BUILD_DIR]   (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The test programs check no package signatures; no user gets this build.
"$root/scripts/windows-build.sh" --development "$build" "$build/dist"

# One wine server for the whole run instead of one per test program; a server left over
# from an earlier run of this prefix is stopped first.
WINEPREFIX="$build/wineprefix"
export WINEPREFIX
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

ctest --test-dir "$build" --output-on-failure --timeout 600
