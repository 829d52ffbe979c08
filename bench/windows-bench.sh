#!/usr/bin/env bash
# The Windows program's own figures under wine, beside the Linux build, on the same signed
# release from the same loopback nginx: the kit's extraction (zipkit_bench, the Windows one
# with the DLLs that ship), the whole installation from the Install click to "Installer
# ready." (the deployed program onto a wine drive; bench/install_bench onto a folder on
# Linux) with its download alone (Install to "Download ready.", or to "Installing..." where the
# package is written as it comes), set beside curl fetching
# the same package from the same host, and the start-up from the program's launch to its
# first drawn window (on Xvfb; the Linux program finds no stick there and its first window
# is the dialog asking for it).
# Medians of REPS runs; each installation goes over an older, different release (no file
# alike: every entry written, the whole package fetched), laid on the drive before each.
#
# Usage: bench/windows-bench.sh [BUILD_DIR]   (default build/windows-bench)
#        SIZE=MiB (default 200)  REPS=N (default 3)  JOBS=N (the Linux build's jobs, default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/windows-bench}
size=${SIZE:-200}
reps=${REPS:-3}
jobs=${JOBS:-4}
mkdir -p "$build"
build=$(cd "$build" && pwd)
state=$build/state
for tool in nginx curl openssl xdotool Xvfb wine wineserver bsdtar python3; do
    command -v "$tool" >/dev/null || { say "windows-bench: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done
scripts/windows-sdk.sh --cached >/dev/null ||
    { say "windows-bench: the Windows dependencies are not on this machine (scripts/windows-sdk.sh)" >&2; exit 1; }

install_cleanup_traps
rm -rf "$state"
mkdir -p "$state/www"
"$root/host/local-nginx.sh" certs "$state/certs"
HOST_PORT=$(host_port "$build/port")
make_signing_key "$state"

say "== building the Linux benchmarks and program, and the Windows program and kit benchmark"
launcher=()
! command -v ccache >/dev/null || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$build/linux.log" 2>&1 ||
    { tail -n 30 "$build/linux.log" >&2; exit 1; }
cmake --build "$build/linux" --target install_bench zipkit_bench tavo-installer -j "$jobs" >>"$build/linux.log" 2>&1 ||
    { tail -n 30 "$build/linux.log" >&2; exit 1; }
"$root/scripts/windows-build.sh" "$build/windows" "$build/dist" \
    "-DTAVO_DOWNLOAD_HOST=127.0.0.1:$HOST_PORT" "-DTAVO_EXTRA_CA_CERT=$state/certs/ca.pem" \
    "-DTAVO_PACKAGE_PUBLIC_KEY=$PACKAGE_PUBLIC_KEY" >"$build/windows.log" 2>&1 ||
    { tail -n 30 "$build/windows.log" >&2; exit 1; }
program=$build/dist/tavo-installer/tavo-installer.exe
# The kit's benchmark beside the DLLs the program ships.
mkdir -p "$state/kit"
cp "$(find "$build/windows" -name zipkit_bench.exe -print -quit)" "$build/dist/tavo-installer/"*.dll \
    "$build/dist/tavo-installer/runtime/"*.dll "$state/kit/"

say "== a $size MiB release, signed, on nginx at 127.0.0.1:$HOST_PORT"
python3 bench/install_release.py "$size" "$state/release" >/dev/null
python3 bench/install_release.py --older "$size" "$state/older" >/dev/null
python3 host/publish.py --key "$SIGNING_KEY" "$state/release" "bench-$size" "$state/www" >/dev/null
package=$state/www/download/duno/DUNO_bench-$size.zip
start_host "$state/nginx" "$HOST_PORT" "$state/certs" "$state/www"
say "package: $(($(stat -c %s "$package") / 1048576)) MiB packed, $(du -sm "$state/release" | cut -f1) MiB unpacked"

now() { date +%s%N; }
elapsed() { awk -v ns=$(($(now) - $1)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The waits below are timed: asked every 20 ms.
WAIT_STEP=0.02
# previous_installation DIR: DIR holds the older release, as before an update.
previous_installation() {
    rm -rf "$1"
    cp -a "$state/older" "$1"
    sync
}
# The wine drive: the older release and the label the Windows program reads.
previous_stick() {
    previous_installation "$stick"
    printf 'TAVOBENCH\n' >"$stick/.windows-label"
}

start_xvfb
WINEPREFIX=$state/wineprefix
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
wineboot --init </dev/null >"$state/wineboot.log" 2>&1 || true
wineserver -w
stick=$state/stick
previous_stick
ln -sfn "$stick" "$WINEPREFIX/dosdevices/e:"
# One wine server for the whole run, so each start is the program's, not the server's.
wineserver -p
on_cleanup wineserver -k
wine reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1

: >"$state/linux-extract"
: >"$state/wine-extract"
: >"$state/linux-install"
: >"$state/linux-download"
: >"$state/wine-download"
: >"$state/curl-download"
: >"$state/wine-install"
: >"$state/linux-start"
: >"$state/wine-start"
linux_window() { [ -n "$(xdotool search --onlyvisible --pid "$INSTALLER_PID" 2>/dev/null | head -n 1)" ]; }
for ((run = 1; run <= reps; run++)); do
    say "== run $run of $reps"
    rm -rf "$state/out"
    mkdir -p "$state/out"
    sync
    "$build/linux/bench/zipkit_bench" extract "$package" "$state/out" |
        sed -n 's/^kit extraction \([0-9.]*\) s.*/\1/p' >>"$state/linux-extract"
    rm -rf "$state/out"
    mkdir -p "$state/out"
    sync
    wine "$state/kit/zipkit_bench.exe" extract "Z:$package" "Z:$state/out" 2>"$state/wine-extract.log" |
        tr -d '\r' | sed -n 's/^kit extraction \([0-9.]*\) s.*/\1/p' >>"$state/wine-extract" ||
        { tail -n 5 "$state/wine-extract.log" >&2; say "the kit's benchmark under wine failed" >&2; exit 1; }
    diff -rq "$state/release" "$state/out" >/dev/null || { say "the kit under wine extracted another tree" >&2; exit 1; }

    previous_installation "$state/drive"
    rm -rf "$state/tmp" && mkdir -p "$state/tmp"
    TMPDIR=$state/tmp "$build/linux/bench/install_bench" "127.0.0.1:$HOST_PORT" "$state/certs/ca.pem" \
        "$state/drive" 900 "$PACKAGE_PUBLIC_KEY" >"$state/linux-run.txt" 2>"$state/linux-run.log" ||
        { tail -n 5 "$state/linux-run.log" >&2; say "the Linux installer harness failed" >&2; exit 1; }
    diff -rq -x '.tavo-*' "$state/release" "$state/drive" >/dev/null ||
        { say "the Linux installation left another tree" >&2; exit 1; }
    sed -n 's/^install_seconds=//p' "$state/linux-run.txt" >>"$state/linux-install"
    sed -n 's/^download_seconds=//p' "$state/linux-run.txt" >>"$state/linux-download"
    rm -f "$state/tmp/curl.zip"
    curl -sS --fail --cacert "$state/certs/ca.pem" -o "$state/tmp/curl.zip" -w '%{time_total}\n' \
        "https://127.0.0.1:$HOST_PORT/download/duno/DUNO_bench-$size.zip" >>"$state/curl-download"
    rm -f "$state/tmp/curl.zip"

    # The Windows program: launch to drawn window, then Install to "Installer ready.".
    # The download has ended at "Download ready.", or, where the package is written as it
    # comes, where the status turns from "Downloading..." to "Installing...".
    download_ended() {
        stage_reached "Download ready. / Cancel" || stage_reached "Installing... / Cancel"
    }
    find "$WINEPREFIX/drive_c/users" -name temp.zip -delete
    previous_stick
    INSTALLER_LOG=$state/installer-$run.log
    started=$(now)
    wine "$program" >"$INSTALLER_LOG" 2>&1 &
    INSTALLER_PID=$!
    on_cleanup stop_process "$INSTALLER_PID"
    wait_until 60 window_titled "$INSTALLER_TITLE" || { say "the Windows installer's window did not appear" >&2; exit 1; }
    elapsed "$started" >>"$state/wine-start"
    wait_until 60 stage_reached "Ready to install. / Install" || { say "the Windows installer got no version" >&2; exit 1; }
    press_button
    started=$(now)
    wait_until 900 download_ended || { say "the Windows installer's download did not finish" >&2; exit 1; }
    elapsed "$started" >>"$state/wine-download"
    wait_until 900 stage_reached "Installer ready. / Start TAVO Studio" || { say "the Windows installation did not finish" >&2; exit 1; }
    elapsed "$started" >>"$state/wine-install"
    stop_process "$INSTALLER_PID"
    diff -rq -x .windows-label -x '.tavo-*' "$state/release" "$stick" >/dev/null ||
        { say "the Windows installation left another tree" >&2; exit 1; }

    # The Linux program to its first window.
    started=$(now)
    QT_QPA_PLATFORM=xcb "$build/linux/app/tavo-installer" >"$state/linux-start-$run.log" 2>&1 &
    INSTALLER_PID=$!
    on_cleanup stop_process "$INSTALLER_PID"
    wait_until 60 linux_window || { say "the Linux installer showed no window" >&2; exit 1; }
    elapsed "$started" >>"$state/linux-start"
    stop_process "$INSTALLER_PID"
done

report() {
    local what=$1 linux wine
    linux=$(median <"$state/linux-$2")
    wine=$(median <"$state/wine-$2")
    awk -v what="$what" -v l="$linux" -v w="$wine" -v lr="$(tr '\n' ' ' <"$state/linux-$2")" \
        -v wr="$(tr '\n' ' ' <"$state/wine-$2")" 'BEGIN {
        printf "%-38s Linux %7.3f s   Windows under wine %7.3f s   (wine/Linux %.2f; runs: %s| %s)\n", what, l, w, w / l, lr, wr
    }'
}
say "== medians of $reps runs, $size MiB release"
report "kit extraction" extract
report "download (Install to its last byte)" download
awk -v c="$(median <"$state/curl-download")" -v l="$(median <"$state/linux-download")" -v w="$(median <"$state/wine-download")" \
    -v bytes="$(stat -c %s "$package")" 'BEGIN {
    printf "%-38s curl on Linux %.3f s = %.0f MB/s; ours: Linux %.0f MB/s (%.2f of curl), Windows under wine %.0f MB/s (%.2f of curl)\n", \
        "download throughput", c, bytes / 1e6 / c, bytes / 1e6 / l, c / l, bytes / 1e6 / w, c / w
}'
report "whole installation (Install to ready)" install
report "start-up to a drawn window" start
