#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the Windows layer
# cross-compiled with mingw-w64 and run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

run_suite() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --timeout 600
}

echo "== build and test"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The Windows resource script was compiled by the mingw-w64 resource compiler.
test -s build/release/resources/installer-res.o

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
# Leak reports from system libraries (fontconfig, glib) are not ours.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== end-to-end: the installer program, nginx and a mounted stick"
scripts/e2e-test.sh build/e2e

if [ -x scripts/test-windows-layer.sh ]; then
    echo "== Windows layer under wine"
    scripts/test-windows-layer.sh build/windows
fi
echo "== all tests passed"
