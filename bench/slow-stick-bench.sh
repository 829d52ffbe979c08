#!/usr/bin/env bash
# The whole installation as a user meets it: the real window (bench/install_bench, no
# display), the package from nginx slowed to a home line, and as the drive a stick that is
# slow as real ones are (tests/devices/faultystick, healthy, every read and write through
# it), with the same release installed on it before. Reports, for each release size:
#   the installation from the Install click to "Installer ready.";
#   the physical limit of doing it one thing after the other: the package over the line,
#   the bytes the stick wrote at its write rate and the bytes it read at its read rate (its
#   own statistics), and the installation's ratio to that;
#   the longest time the progress bar stood still while bytes still moved;
#   the same with the read-back of the written files left out, and what the read-back costs.
#
# Usage: bench/slow-stick-bench.sh [BUILD_DIR]   (default build/bench-slow)
#        REPS=N         runs of each side per release, median reported (default 1)
#        SIZES="200"    release sizes in MiB
#        LINE_MBIT=50   the line, Mbit/s (10^6 bits)
#        WRITE_MBPS=10 READ_MBPS=30   the stick, MB/s (10^6 bytes)
#        FORMAT=v2      the signed document: v2 makes a whole installation; v3 lists the
#                       release's files, and a stick that holds them all is only compared
# Needs root and /dev/fuse for the stick.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/bench-slow}
reps=${REPS:-1}
sizes=${SIZES:-200}
format=${FORMAT:-v2}
line_mbit=${LINE_MBIT:-50}
write_mbps=${WRITE_MBPS:-10}
read_mbps=${READ_MBPS:-30}
mkdir -p "$build"
build=$(cd "$build" && pwd)
state=$build/slow-stick-bench-state

for tool in nginx bsdtar openssl python3 awk; do
    command -v "$tool" >/dev/null || { say "missing $tool; scripts/install-deps.sh installs it" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target install_bench faultystick -j "$(nproc)" >/dev/null
harness=$build/bench/install_bench
FAULTYSTICK_PROGRAM=$build/tests/devices/faultystick
if problem=$(faulty_stick_problem); then
    say "slow-stick-bench: cannot run here: $problem" >&2
    exit 1
fi

install_cleanup_traps
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-slow-stick-bench.XXXXXX")
on_cleanup rm -rf "$work"
"$root/host/local-nginx.sh" certs "$state/certs"
ca=$state/certs/ca.pem
port=$("$root/host/local-nginx.sh" free-port)
public_key=$(python3 host/make-signing-key.py "$work/signing.key")
mkdir -p "$work/www"
line_rate=$((line_mbit * 1000000 / 8))
write_rate=$((write_mbps * 1000000))
read_rate=$((read_mbps * 1000000))
LOCAL_NGINX_EXTRA="limit_rate $line_rate;" start_host "$work/nginx" "$port" "$state/certs" "$work/www"

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
value() {
    sed -n "s/^$1=//p" "$2"
}

# run_side SIDE [INSTALL_BENCH FLAGS...]: one installation onto a stick holding the
# release already (written to its folder beforehand, not through the slow device), the
# stick mounted afresh so that its statistics count the installation alone.
run_side() {
    local side=$1 out=$work/$1.txt
    shift
    withdraw_stick
    rm -rf "$work/stick/backing" "$work/tmp"
    mkdir -p "$work/stick/backing" "$work/tmp"
    bsdtar -x -f "$package" -C "$work/stick/backing"
    sync
    present_faulty_stick "$work/stick" "" --write-rate "$write_rate" --read-rate "$read_rate" --stats-every 20 ||
        { say "the stick could not be presented: $STICK_PROBLEM" >&2; exit 1; }
    TMPDIR=$work/tmp "$harness" "$@" --device-stats "$STICK_STATS" "127.0.0.1:$port" "$ca" "$STICK_ROOT" 1800 \
        "$public_key" >"$out" 2>"$work/$side.log" ||
        { say "the installer harness failed ($side):" >&2; tail -n 5 "$work/$side.log" >&2; exit 1; }
    withdraw_stick
    # The device's last statistics, written as it was unmounted.
    printf 'device_written=%s\ndevice_read=%s\n' "$(value bytes_written "$STICK_STATS")" \
        "$(value bytes_read "$STICK_STATS")" >>"$out"
    [ "$(value bar_device_bytes_seen "$out")" = 1 ] || { say "the harness never read the stick's statistics" >&2; exit 1; }
    # The backing folder holds what the stick wrote; no need to read it through the device.
    diff -rq -x .tavo-release.json "$release" "$work/stick/backing" >"$work/differences" ||
        { say "the installed tree differs from the release ($side):" >&2; head "$work/differences" >&2; exit 1; }
    local key
    for key in install_seconds device_written device_read bar_stall_max_ms; do
        value "$key" "$out" >>"$work/$side-$key"
    done
    cp "$out" "$work/$side-last.txt"
}

# report SIDE TITLE: the side's medians against its physical limit.
report() {
    local side=$1 last=$work/$1-last.txt
    awk -v title="$2" -v runs="$reps" -v t="$(median <"$work/$side-install_seconds")" \
        -v written="$(median <"$work/$side-device_written")" -v read="$(median <"$work/$side-device_read")" \
        -v stall="$(median <"$work/$side-bar_stall_max_ms")" -v package="$bytes" \
        -v line="$line_rate" -v wr="$write_rate" -v rr="$read_rate" \
        -v stage="$(value bar_stall_stage "$last")" -v at="$(value bar_stall_at_seconds "$last")" \
        -v bar="$(value bar_stall_value "$last")" 'BEGIN {
        limit = package / line + written / wr + read / rr
        printf "%s (median of %d):\n", title, runs
        printf "  whole installation, Install click to \"Installer ready.\": %.1f s\n", t
        printf "  one after the other: package %.1f s + writing %.1f s + reading %.1f s = %.1f s; ratio %.2f\n", package / line, written / wr, read / rr, limit, t / limit
        printf "  the stick wrote %.1f MB and read %.1f MB\n", written / 1e6, read / 1e6
        printf "  the bar stood still at most %.1f s while bytes moved (last run: at %d%%, %.1f s after the click, \"%s\")\n", stall / 1000, bar, at, stage
    }'
}

say "installer harness: $harness"
say "line: nginx limit_rate $line_rate bytes/s ($line_mbit Mbit/s); stick: $write_mbps MB/s writing, $read_mbps MB/s reading"
for size in $sizes; do
    release=$work/release-$size
    say "== $size MiB release"
    python3 bench/install_release.py "$size" "$release" >/dev/null
    version=bench-$size
    python3 host/publish.py --key "$work/signing.key" --format "$format" "$release" "$version" "$work/www" >/dev/null
    package=$work/www/download/duno/DUNO_$version.zip
    bytes=$(stat -c %s "$package")
    say "package: $((bytes / 1048576)) MiB packed, $(du -sm "$release" | cut -f1) MiB unpacked, $(find "$release" | wc -l) files and folders"
    rm -f "$work"/read-back-* "$work"/no-read-back-*
    for ((i = 1; i <= reps; i++)); do
        # Alternated, so neither side always runs on a warmer machine.
        if [ $((i % 2)) -eq 1 ]; then
            run_side read-back
            run_side no-read-back --no-read-back
        else
            run_side no-read-back --no-read-back
            run_side read-back
        fi
    done
    report read-back "with the read-back"
    report no-read-back "without the read-back (--no-read-back)"
    awk -v with="$(median <"$work/read-back-install_seconds")" -v without="$(median <"$work/no-read-back-install_seconds")" \
        -v rw="$(median <"$work/read-back-device_read")" -v rn="$(median <"$work/no-read-back-device_read")" 'BEGIN {
        printf "the read-back costs %+.1f s (%+.0f%%) and %+.1f MB read from the stick\n", with - without, (with / without - 1) * 100, (rw - rn) / 1e6
    }'
    rm -rf "$release" "$package" "$work/stick/backing" "$work/tmp"
done
