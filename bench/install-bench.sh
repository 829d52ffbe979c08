#!/usr/bin/env bash
# The whole installation through the real window (bench/install_bench, no display), set
# against what a user could do by hand with the same release from the same nginx:
# curl, rm -rf of the previous installation, bsdtar -x, and sync -f of the drive: the
# installer says it is done only once the files are on the drive, and by hand the same
# wait comes when the stick is ejected. Prints, for a 200 MiB and a 1 GiB
# release (half of each incompressible), the ratio of the two, the download throughput of
# both, the installer's peak memory, and the longest stall of the installer's GUI thread.
# The releases are signed with a key pair made for
# the run, and the window checks them as a release build does (hashing while it downloads).
#
# Usage: bench/install-bench.sh [BUILD_DIR]     (default build/bench; install_bench is built there)
#        REPS=N    alternated runs of each side per release, median reported (default 3)
#        SIZES="200 1024"    release sizes in MiB
#        PROFILE=DIR    records each installer run with perf into DIR/<run>-<size>.data
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/bench}
reps=${REPS:-3}
sizes=${SIZES:-200 1024}
mkdir -p "$build"
build=$(cd "$build" && pwd)
[ -z "${PROFILE:-}" ] || { mkdir -p "$PROFILE" && PROFILE=$(cd "$PROFILE" && pwd); }
state=$build/install-bench-state

for tool in nginx curl bsdtar openssl python3; do
    command -v "$tool" >/dev/null || { say "missing $tool; scripts/install-deps.sh installs it" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target install_bench -j "$(nproc)" >/dev/null
harness=$build/bench/install_bench

install_cleanup_traps
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-install-bench.XXXXXX")
on_cleanup rm -rf "$work"
"$root/host/local-nginx.sh" certs "$state/certs"
ca=$state/certs/ca.pem
port=$("$root/host/local-nginx.sh" free-port)
# Releases are signed and the window checks them, as a release build does.
public_key=$(python3 host/make-signing-key.py "$work/signing.key")
mkdir -p "$work/www"
start_host "$work/nginx" "$port" "$state/certs" "$work/www"

now() {
    date +%s%N
}
seconds() {
    awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'
}
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
value() {
    sed -n "s/^$1=//p" "$2"
}

# The drive as it is before an update: the same release installed once already.
previous_installation() {
    rm -rf "$work/drive"
    mkdir -p "$work/drive"
    bsdtar -x -f "$package" -C "$work/drive"
    sync
}

# What a user would remove by hand: the same files and folders the installer removes.
remove_by_hand() {
    local drive=$1
    rm -f "$drive/Autorun.inf"
    (
        shopt -s nocaseglob nullglob
        rm -f "$drive"/Windows/*.exe "$drive"/Windows/*.dll "$drive"/Windows/*.ico "$drive"/Windows/*.wav
    )
    rm -rf "$drive"/Windows/{audio,mediaservice,platforms,multimedia,tls,translations} "$drive/OSX/TavoLive.app"
}

# run_ours NAME [VARIABLE=VALUE...]: one installation through the window.
run_ours() {
    local name=$1
    shift
    previous_installation
    rm -rf "$work/tmp-ours"
    mkdir -p "$work/tmp-ours"
    local profiler=()
    [ -z "${PROFILE:-}" ] || profiler=(perf record -q -g -o "$PROFILE/$name-$size-$(date +%s%N).data" --)
    env "$@" TMPDIR="$work/tmp-ours" "${profiler[@]}" "$harness" "127.0.0.1:$port" "$ca" "$work/drive" 900 "$public_key" >"$work/ours.txt" ||
        { say "the installer harness failed" >&2; exit 1; }
    value install_seconds "$work/ours.txt" >>"$work/$name-install"
    value download_seconds "$work/ours.txt" >>"$work/$name-download"
    value peak_rss_kib "$work/ours.txt" >>"$work/$name-rss"
    value rss_at_ready_kib "$work/ours.txt" >>"$work/$name-ready-rss"
    if [ "$name" = ours ]; then
        say "  GUI thread: longest gap between 10 ms ticks $(value gui_gap_other_max_ms "$work/ours.txt") ms" \
            "($(value gui_gaps_other_over_50ms "$work/ours.txt") over 50 ms; target: none;" \
            "the longest at \"$(value gui_gap_other_stage "$work/ours.txt")\")," \
            "besides the removal's 40 ms pauses: $(value gui_gap_removal_pauses "$work/ours.txt") gaps," \
            "longest $(value gui_gap_removal_pause_ms "$work/ours.txt") ms;" \
            "the Cancel preamble's 100 ms: $(value gui_gap_cancel_preambles "$work/ours.txt") gaps," \
            "longest $(value gui_gap_cancel_preamble_ms "$work/ours.txt") ms"
        [ -z "$(value gui_gaps_over_50ms_list "$work/ours.txt")" ] ||
            say "  GUI gaps over 50 ms: $(value gui_gaps_over_50ms_list "$work/ours.txt")"
    fi
    # Besides the release, the stick gets the record of the signed release it now holds.
    [ -s "$work/drive/.tavo-release.json" ] ||
        { say "the stick has no record of the release installed" >&2; exit 1; }
    diff -rq -x .tavo-release.json "$release" "$work/drive" >"$work/differences" ||
        { say "the installed tree differs from the release:" >&2; head "$work/differences" >&2; exit 1; }
}

run_by_hand() {
    previous_installation
    rm -rf "$work/tmp-hand"
    mkdir -p "$work/tmp-hand"
    local start extracted end curl_seconds
    start=$(now)
    curl_seconds=$(curl -sS --fail --cacert "$ca" -o "$work/tmp-hand/package.zip" -w '%{time_total}' "$url")
    remove_by_hand "$work/drive"
    bsdtar -x -f "$work/tmp-hand/package.zip" -C "$work/drive"
    extracted=$(now)
    sync -f "$work/drive"
    end=$(now)
    seconds $((end - start)) >>"$work/hand-install"
    seconds $((extracted - start)) >>"$work/hand-unsynced"
    printf '%s\n' "$curl_seconds" >>"$work/hand-download"
    diff -rq "$release" "$work/drive" >/dev/null || { say "bsdtar's tree differs from the release" >&2; exit 1; }
}

say "installer harness: $harness"
say "download host: nginx on 127.0.0.1:$port (TLS, the production locations)"
for size in $sizes; do
    release=$work/release-$size
    say "== $size MiB release"
    python3 bench/install_release.py "$size" "$release" >/dev/null
    version=bench-$size
    python3 host/publish.py --key "$work/signing.key" "$release" "$version" "$work/www" >/dev/null
    package=$work/www/download/duno/DUNO_$version.zip
    url=https://127.0.0.1:$port/download/duno/DUNO_$version.zip
    bytes=$(stat -c %s "$package")
    say "package: $((bytes / 1048576)) MiB packed, $(du -sm "$release" | cut -f1) MiB unpacked, $(find "$release" | wc -l) files and folders"
    rm -f "$work"/ours-* "$work"/hand-* "$work"/qtloop-*
    # The 1 GiB release gets as many runs as the small one: on a virtual machine whose
    # memory the host hands over as it is first touched, the side that runs first pays for
    # that page cache, so one run with the installer first measures the host, not the two.
    runs=$reps
    for ((i = 1; i <= runs; i++)); do
        # Alternated, so neither side always runs on a warmer machine.
        if [ $((i % 2)) -eq 1 ]; then
            run_ours ours
            run_by_hand
        else
            run_by_hand
            run_ours ours
        fi
        # Debian's Qt runs its event loops on GLib; Qt's own loop, which the Windows build
        # has in its native form, costs less per network chunk.
        [ "$size" -gt 256 ] || run_ours qtloop QT_NO_GLIB=1
    done
    ours=$(median <"$work/ours-install")
    hand=$(median <"$work/hand-install")
    unsynced=$(median <"$work/hand-unsynced")
    ours_download=$(median <"$work/ours-download")
    hand_download=$(median <"$work/hand-download")
    peak=$(sort -n "$work/ours-rss" | tail -n 1)
    ready=$(sort -n "$work/ours-ready-rss" | tail -n 1)
    awk -v ours="$ours" -v hand="$hand" -v od="$ours_download" -v hd="$hand_download" -v bytes="$bytes" \
        -v peak="$peak" -v ready="$ready" -v runs="$runs" -v unsynced="$unsynced" 'BEGIN {
        mb = bytes / 1e6
        printf "whole installation (median of %d): ours %.3f s, curl + rm -rf + bsdtar + sync %.3f s, ratio %.2f (target <= 1.0); without the sync %.3f s, ratio %.2f\n", runs, ours, hand, ours / hand, unsynced, ours / unsynced
        printf "download: ours %.3f s = %.0f MB/s, curl %.3f s = %.0f MB/s, ratio %.2f (target >= 0.9)\n", od, mb / od, hd, mb / hd, (mb / od) / (mb / hd)
        printf "installer peak memory: %.1f MiB (at \"Ready to install.\": %.1f MiB; target < 64 MiB)\n", peak / 1024, ready / 1024
    }'
    if [ -s "$work/qtloop-install" ]; then
        awk -v ours="$(median <"$work/qtloop-install")" -v hand="$hand" -v od="$(median <"$work/qtloop-download")" \
            -v hd="$hand_download" -v bytes="$bytes" 'BEGIN {
            printf "  with QT_NO_GLIB=1 (Qt'"'"'s own event loop): whole %.3f s, ratio %.2f; download %.0f MB/s, ratio %.2f\n", ours, ours / hand, bytes / 1e6 / od, hd / od
        }'
    fi
    rm -rf "$release" "$package" "$work/drive" "$work/tmp-ours" "$work/tmp-hand"
done
