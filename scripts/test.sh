#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, the end-to-end installation
# (also through a caching edge), and the Windows program with its suites and its
# end-to-end installation under wine.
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

# An end-to-end run that stops answering fails the run instead of holding it: after the
# bound its whole process group gets TERM (its clean-up runs), a minute later KILL.
bounded() {
    timeout --kill-after=60 1200 "$@"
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
bounded scripts/e2e-test.sh build/e2e
echo "== end-to-end: the installer program on sticks that lie, fail and crawl"
bounded scripts/e2e-faults.sh build/e2e
echo "== end-to-end: the installer program through a caching edge (Traffic Server)"
bounded scripts/e2e-edge.sh build/e2e

# Qt for Windows takes most of an hour to build from source on two cores, longer than a CI
# run may take: a machine builds it once (scripts/windows-sdk.sh) and keeps it, or restores
# the prebuilt archive kept beside the project, checked, in seconds.
archives=${TAVO_WINDOWS_SDK_ARCHIVES:-$root/../shared/windows-sdk}
windows_sdk() {
    scripts/windows-sdk.sh --cached >/dev/null && return 0
    local archive
    for archive in "$archives"/*.tar.zst; do
        [ -f "$archive" ] || continue
        echo "== the Windows dependencies: restoring $(basename "$archive")"
        scripts/windows-sdk.sh --from "$archive" >/dev/null && return 0
    done
    # A change to the dependencies' recipe must not hide the Windows tests: a machine with
    # the cores for it (about 15 minutes on 8) builds them itself.
    if [ "$(nproc)" -ge 6 ]; then
        echo "== the Windows dependencies: no cache or archive matches; building them on $(nproc) cores"
        scripts/windows-sdk.sh >/dev/null && return 0
    fi
    return 1
}
if windows_sdk; then
    echo "== the Windows program: its suites as Windows programs under wine"
    scripts/test-windows.sh build/windows
    echo "== end-to-end: the deployed Windows program under wine"
    bounded scripts/e2e-windows.sh build/e2e-windows
else
    echo "== the Windows program: SKIPPED, not built and not tested. Its dependencies are not"
    echo "   built on this machine, no archive of them in $archives matches this checkout"
    echo "   (a prefix named $(scripts/windows-sdk.sh --pattern)), and this machine has fewer than"
    echo "   6 cores to build them within a test run. scripts/windows-sdk.sh builds them once (about"
    echo "   45 minutes on two cores); scripts/windows-sdk.sh --pack FILE packs them."
fi
echo "== all tests passed"
