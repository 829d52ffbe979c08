#!/usr/bin/env bash
# The whole installation through the real window (bench/install_bench, no display) onto a
# folder holding an older, different release (no file alike: every entry is written and the
# whole package fetched), set against what a user could do by hand with the same release
# from the same nginx: (a) curl, rm -rf of the previous installation, bsdtar -x, and sync -f
# of the drive (the installer says it is done only once the files are on the drive; by hand
# the same wait comes when the stick is ejected), and (b) that and a read-back: every file
# hashed from the drive after the page cache is dropped and compared with the release's, as
# the installer reads back what it wrote. Prints, for a 200 MiB and a 1 GiB release (half of
# each incompressible), the ratios, the download throughput of both, the installer's peak
# memory, each against its target (PASS or over), and the longest stall of the installer's
# GUI thread; then the mend apart: the same release on the drive with one file damaged,
# where only that entry is fetched. A figure that cannot be measured (a time of zero, none
# at all) ends the bench with a failure instead of being printed. The releases are signed
# with a key pair made for the run, and the window checks them as a release build does.
#
# Usage: bench/install-bench.sh [BUILD_DIR]     (default build/bench; install_bench is built there)
#        REPS=N    alternated runs of each side per release, median reported (default 3)
#        SIZES="200 1024"    release sizes in MiB
#        WRITERS=N    files the extraction writes at once (install_bench --writers; default 1)
#        JOBS=N    build jobs (default 4)
#        PROFILE=DIR    records each installer run with perf into DIR/<run>-<size>.data
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/bench}
reps=${REPS:-3}
sizes=${SIZES:-200 1024}
writers=${WRITERS:-1}
jobs=${JOBS:-4}
mkdir -p "$build"
build=$(cd "$build" && pwd)
[ -z "${PROFILE:-}" ] || { mkdir -p "$PROFILE" && PROFILE=$(cd "$PROFILE" && pwd); }
state=$build/install-bench-state

for tool in nginx curl bsdtar openssl python3 sha256sum; do
    command -v "$tool" >/dev/null || { say "missing $tool; scripts/install-deps.sh installs it" >&2; exit 1; }
done

launcher=()
! command -v ccache >/dev/null || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target install_bench -j "$jobs" >"$build.build.log" 2>&1 ||
    { tail -n 20 "$build.build.log" >&2; exit 1; }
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

# measured WHAT VALUE: VALUE is a number above zero, or the bench ends here.
measured() {
    awk -v v="$2" 'BEGIN { exit !(v ~ /^[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$/ && v + 0 > 0) }' ||
        { say "install-bench: $1 could not be measured (\"$2\")" >&2; exit 1; }
}

# pass VALUE LIMIT [below]: PASS where VALUE <= LIMIT (with below: VALUE >= LIMIT), else over.
pass() {
    awk -v v="$1" -v limit="$2" -v below="${3:-}" 'BEGIN { print (below ? v >= limit : v <= limit) ? "PASS" : "over" }'
}

# The drive as it is before the update: an older, different release installed.
previous_installation() {
    rm -rf "$work/drive"
    cp -a "$older" "$work/drive"
    sync
}

# The page cache dropped, so that what is read next comes from the drive; where this may
# not, each file is read past the cache instead.
drop_caches() {
    sync
    { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null
}

# read_back DRIVE: every file of the release hashed from the drive and compared with the
# release's own hashes; false where one differs or is missing.
read_back() {
    if [ "$direct" = 1 ]; then
        (cd "$1" && while read -r sum path; do
            [ "$(dd if="$path" iflag=direct bs=1M status=none | sha256sum | cut -d ' ' -f 1)" = "$sum" ] || exit 1
        done <"$work/release.sha256")
    else
        (cd "$1" && sha256sum --quiet --strict -c "$work/release.sha256" >/dev/null)
    fi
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

# run_ours NAME [VARIABLE=VALUE...]: one whole installation through the window over the
# older release (the mend: over the damaged one, laid beforehand).
run_ours() {
    local name=$1
    shift
    [ "$name" = mend ] || previous_installation
    rm -rf "$work/tmp-ours"
    mkdir -p "$work/tmp-ours"
    local profiler=()
    [ -z "${PROFILE:-}" ] || profiler=(perf record -q -g -o "$PROFILE/$name-$size-$(date +%s%N).data" --)
    env "$@" TMPDIR="$work/tmp-ours" "${profiler[@]}" "$harness" --writers "$writers" "127.0.0.1:$port" "$ca" \
        "$work/drive" 900 "$public_key" >"$work/ours.txt" 2>"$work/ours.log" ||
        { tail -n 5 "$work/ours.log" >&2; say "the installer harness failed" >&2; exit 1; }
    measured "the installer's whole installation ($name)" "$(value install_seconds "$work/ours.txt")"
    measured "the installer's download ($name)" "$(value download_seconds "$work/ours.txt")"
    measured "the installer's peak memory ($name)" "$(value peak_rss_kib "$work/ours.txt")"
    local fetched
    fetched=$(value package_bytes "$work/ours.txt")
    if [ "$name" = mend ]; then
        [ "$fetched" -lt $((bytes / 2)) ] ||
            { say "the mend fetched $fetched of the package's $bytes bytes, not the damaged entry alone" >&2; exit 1; }
    else
        [ "$fetched" -ge $((bytes - bytes / 100)) ] ||
            { say "the installer fetched $fetched of the package's $bytes bytes: not a whole installation" >&2; exit 1; }
    fi
    value package_bytes "$work/ours.txt" >>"$work/$name-fetched"
    value install_seconds "$work/ours.txt" >>"$work/$name-install"
    value download_seconds "$work/ours.txt" >>"$work/$name-download"
    value download_first_byte_seconds "$work/ours.txt" >>"$work/$name-first-byte"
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
    local start extracted end curl_times curl_seconds read_start read_end
    start=$(now)
    curl_times=$(curl -sS --fail --cacert "$ca" -o "$work/tmp-hand/package.zip" -w '%{time_total} %{time_starttransfer}' "$url")
    curl_seconds=${curl_times%% *}
    remove_by_hand "$work/drive"
    bsdtar -x -f "$work/tmp-hand/package.zip" -C "$work/drive"
    extracted=$(now)
    sync -f "$work/drive"
    end=$(now)
    # Not timed: the drop itself, which a user reading back after the eject does not wait for.
    [ "$direct" = 1 ] || drop_caches || direct=1
    read_start=$(now)
    read_back "$work/drive" || { say "the read-back by hand found a file unlike the release's" >&2; exit 1; }
    read_end=$(now)
    measured "the installation by hand" "$(seconds $((end - start)))"
    measured "curl's download" "$curl_seconds"
    measured "the read-back by hand" "$(seconds $((read_end - read_start)))"
    seconds $((end - start)) >>"$work/hand-install"
    seconds $((extracted - start)) >>"$work/hand-unsynced"
    seconds $((read_end - read_start)) >>"$work/hand-read"
    printf '%s\n' "$curl_seconds" >>"$work/hand-download"
    printf '%s\n' "${curl_times##* }" >>"$work/hand-first-byte"
    diff -rq "$release" "$work/drive" >/dev/null || { say "bsdtar's tree differs from the release" >&2; exit 1; }
}

# The mend: the drive holds the release, with 64 KiB in the middle of one file changed.
damaged_path=Windows/TavoStudio.exe
damaged_installation() {
    rm -rf "$work/drive"
    cp -a "$release" "$work/drive"
    local file=$work/drive/$damaged_path size
    size=$(stat -c %s "$file")
    dd if=/dev/urandom of="$file" bs=4096 count=16 seek=$((size / 2 / 4096)) conv=notrunc status=none
    ! cmp -s "$file" "$release/$damaged_path" || { say "the damage to $damaged_path did not take" >&2; exit 1; }
    sync
}

say "installer harness: $harness (--writers $writers)"
say "download host: nginx on 127.0.0.1:$port (TLS, the production locations)"
direct=0
drop_caches || direct=1
if [ "$direct" = 1 ]; then
    say "read-back by hand: each file read with dd iflag=direct (the page cache cannot be dropped here)"
else
    say "read-back by hand: sha256sum -c of every file after echo 3 > /proc/sys/vm/drop_caches"
fi
for size in $sizes; do
    release=$work/release-$size
    older=$work/older-$size
    say "== $size MiB release, over an older $size MiB release with no file alike"
    python3 bench/install_release.py "$size" "$release" >/dev/null
    python3 bench/install_release.py --older "$size" "$older" >/dev/null
    (cd "$release" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/release.sha256"
    version=bench-$size
    python3 host/publish.py --key "$work/signing.key" "$release" "$version" "$work/www" >/dev/null
    package=$work/www/download/duno/DUNO_$version.zip
    url=https://127.0.0.1:$port/download/duno/DUNO_$version.zip
    bytes=$(stat -c %s "$package")
    say "package: $((bytes / 1048576)) MiB packed, $(du -sm "$release" | cut -f1) MiB unpacked, $(find "$release" | wc -l) files and folders"
    rm -f "$work"/ours-* "$work"/hand-* "$work"/qtloop-* "$work"/mend-*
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
        damaged_installation
        run_ours mend
        diff -rq -x .tavo-release.json "$release" "$work/drive" >/dev/null ||
            { say "the mended tree differs from the release" >&2; exit 1; }
    done
    ours=$(median <"$work/ours-install")
    hand=$(median <"$work/hand-install")
    unsynced=$(median <"$work/hand-unsynced")
    hand_read=$(median <"$work/hand-read")
    ours_download=$(median <"$work/ours-download")
    hand_download=$(median <"$work/hand-download")
    peak=$(sort -n "$work/ours-rss" | tail -n 1)
    ready=$(sort -n "$work/ours-ready-rss" | tail -n 1)
    read_hand=$(awk -v a="$hand" -v r="$hand_read" 'BEGIN { printf "%.3f", a + r }')
    read_ratio=$(awk -v o="$ours" -v b="$read_hand" 'BEGIN { printf "%.2f", o / b }')
    download_ratio=$(awk -v od="$ours_download" -v hd="$hand_download" 'BEGIN { printf "%.2f", hd / od }')
    awk -v ours="$ours" -v hand="$hand" -v od="$ours_download" -v hd="$hand_download" -v bytes="$bytes" \
        -v peak="$peak" -v ready="$ready" -v runs="$runs" -v unsynced="$unsynced" -v hr="$hand_read" \
        -v rb="$read_hand" -v rr="$read_ratio" -v dr="$download_ratio" -v rp="$(pass "$read_ratio" 1.0)" \
        -v dp="$(pass "$download_ratio" 0.9 below)" -v mp="$(pass "$peak" 65535)" 'BEGIN {
        mb = bytes / 1e6
        printf "whole installation over the older release (median of %d): ours %.3f s\n", runs, ours
        printf "  (a) curl + rm -rf + bsdtar + sync %.3f s, ratio %.2f; without the sync %.3f s, ratio %.2f\n", hand, ours / hand, unsynced, ours / unsynced
        printf "  (b) that + the read-back by hand (%.3f s) %.3f s, ratio %.2f (target <= 1.0): %s\n", hr, rb, rr, rp
        printf "download: ours %.3f s = %.0f MB/s, curl %.3f s = %.0f MB/s, ratio %.2f (target >= 0.9): %s\n", od, mb / od, hd, mb / hd, dr, dp
        printf "installer peak memory: %.1f MiB (at \"Ready to install.\": %.1f MiB; target < 64 MiB): %s\n", peak / 1024, ready / 1024, mp
    }'
    # The line alone: from the package's first byte to its last, for both.
    awk -v od="$ours_download" -v hd="$hand_download" -v of="$(median <"$work/ours-first-byte")" \
        -v hf="$(median <"$work/hand-first-byte")" -v bytes="$bytes" 'BEGIN {
        mb = bytes / 1e6
        printf "  of it before the package'"'"'s first byte: ours %.3f s (the list, the plan, the directory, the set-aside), curl %.3f s; from its first byte to its last: ours %.3f s = %.0f MB/s, curl %.3f s = %.0f MB/s, ratio %.2f\n", of, hf, od - of, mb / (od - of), hd - hf, mb / (hd - hf), (hd - hf) / (od - of)
    }'
    if [ -s "$work/qtloop-install" ]; then
        awk -v ours="$(median <"$work/qtloop-install")" -v hand="$hand" -v od="$(median <"$work/qtloop-download")" \
            -v hd="$hand_download" -v bytes="$bytes" -v rb="$read_hand" 'BEGIN {
            printf "  with QT_NO_GLIB=1 (Qt'"'"'s own event loop): whole %.3f s, ratio %.2f to (a), %.2f to (b); download %.0f MB/s, ratio %.2f\n", ours, ours / hand, ours / rb, bytes / 1e6 / od, hd / od
        }'
    fi
    python3 bench/manifest_delta.py entry "$work/www/download/duno/DUNO_$version.manifest.json" "$damaged_path" \
        >"$work/damaged-entry"
    awk -v t="$(median <"$work/mend-install")" -v fetched="$(median <"$work/mend-fetched")" -v runs="$runs" \
        -v entry="$(value compressed "$work/damaged-entry")" -v file="$(value size "$work/damaged-entry")" \
        -v bytes="$bytes" -v path="$damaged_path" 'BEGIN {
        printf "mend (median of %d; 64 KiB changed in %s, %.1f MB, the rest as the release has it): ours %.3f s, fetched %.2f MB of the package'"'"'s %.1f MB (the entry: %.2f MB packed)\n", runs, path, file / 1e6, t, fetched / 1e6, bytes / 1e6, entry / 1e6
    }'
    rm -rf "$release" "$older" "$package" "$work/drive" "$work/tmp-ours" "$work/tmp-hand"
done
