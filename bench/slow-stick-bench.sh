#!/usr/bin/env bash
# The whole installation as a user meets it: the real window (bench/install_bench, no
# display), the package from nginx slowed to a home line, and as the drive a stick that is
# slow as real ones are (tests/devices/faultystick, healthy, every read and write through
# it). What is measured is chosen by SCENARIOS:
#
#   read-back  the default with FORMAT=v2: onto a stick holding an older release with no
#              file alike, with and without the read-back of the written files. Reports the
#              installation from the Install click to "Installer ready."; the physical limit
#              of doing it one thing after the other (the package over the line, the bytes
#              the stick wrote at its write rate and read at its read rate, its own
#              statistics) and the ratio to it; the longest time the bar stood still while
#              bytes moved; and what the read-back costs.
#   v2-full    an empty stick, release A from a v2 document (no list of files): the figure
#              before the installer could fetch only what changed.
#   full       an empty stick, release A in FORMAT.
#   over-old   the stick holds an older release with no file alike (bench/install_release.py
#              --older): release A written whole over it, the whole package fetched.
#   same       the stick holds A as the installer left it: only compared, nothing fetched.
#   damaged    the stick holds A with bytes of one file changed in place: that entry alone.
#   update     the stick holds A, release B differs in a few of the largest files (about
#              CHANGE_PERCENT of the release's bytes): the changed entries alone.
#
# With FORMAT=v3 all but read-back run by default, in that order, each once per value of
# WRITERS. Each reports the time from the Install click to "Installer ready.", the package
# bytes nginx sent (its access log: the package's requests, the manifest's apart), the bytes
# the stick wrote and read, the longest time the bar stood still while bytes moved and where
# (stage, percent), and a table at the end holds them with their targets, each PASS or over:
# for full (FORMAT=v3) and over-old, at most 1.15 x (the larger of the line's time and the
# stick's writing time, plus its reading time), 1.2 x with OPEN_UNITS, as the package can be
# written while it comes; for the rest, what the list of files should save, from A's and B's
# manifests. A missed target is a figure, not a failure.
#
# Usage: bench/slow-stick-bench.sh [BUILD_DIR]   (default build/bench-slow)
#        REPS=N         runs of each side or scenario per release, median reported (default 1)
#        SIZES="200"    release sizes in MiB
#        LINE_MBIT=50   the line, Mbit/s (10^6 bits)
#        WRITE_MBPS=10 READ_MBPS=30   the stick, MB/s (10^6 bytes)
#        FORMAT=v2      the signed document: v2 makes a whole installation; v3 lists the
#                       release's files, so that the installer fetches and writes only what
#                       the stick lacks
#        SCENARIOS="..." any of: read-back v2-full full over-old same damaged update
#        WRITERS="1"    each scenario once per value: files the extraction writes at once
#                       (install_bench --writers), e.g. WRITERS="1 2 4"
#        OPEN_UNITS=N   the stick keeps N allocation units open for writing (faultystick
#                       --open-units; UNIT_SIZE=BYTES, 4 MiB unless given); its unit closes
#                       are counted in the table, and cost the stick time, not the limit
#        UNIT_MODEL=placed   with OPEN_UNITS, what a unit is of: placed, physical places, the
#                       blocks placed one after the other across all files as they are first
#                       written, as a file system that takes the next free cluster puts
#                       them (faultystick --capacity, far more than is ever written, with
#                       --lose: below it every byte is kept); file, each file's own offsets,
#                       so that every file has units of its own
#        JOBS=N         build jobs (default 4)
#        TIMEOUT=S      a run that has not ended after S seconds fails (default: four times its
#                       limit, with OPEN_UNITS a unit closed per 256 KiB besides, and a minute)
#        CHANGE_PERCENT=5   how much of release A's bytes release B changes
#        FULL_SECONDS=S the whole installation's time to hold the update against where the
#                       full scenario does not run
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
change_percent=${CHANGE_PERCENT:-5}
writers_values=${WRITERS:-1}
open_units=${OPEN_UNITS:-}
unit_size=${UNIT_SIZE:-}
unit_model=${UNIT_MODEL:-placed}
jobs=${JOBS:-4}
all_scenarios="read-back v2-full full over-old same damaged update"
if [ -n "${SCENARIOS:-}" ]; then
    scenarios=$SCENARIOS
elif [ "$format" = v3 ]; then
    scenarios="v2-full full same damaged update"
else
    scenarios=read-back
fi
for scenario in $scenarios; do
    case " $all_scenarios " in
        *" $scenario "*) ;;
        *) say "slow-stick-bench: no scenario \"$scenario\"; there are: $all_scenarios" >&2; exit 2 ;;
    esac
done
case $format in
    v2 | v3) ;;
    *) say "slow-stick-bench: FORMAT is v2 or v3, not $format" >&2; exit 2 ;;
esac
for w in $writers_values; do
    [[ $w =~ ^[1-9][0-9]*$ ]] || { say "slow-stick-bench: WRITERS holds numbers from 1 up, not \"$w\"" >&2; exit 2; }
done
stick_options=()
if [ -n "$open_units" ]; then
    [[ $open_units =~ ^[1-9][0-9]*$ ]] || { say "slow-stick-bench: OPEN_UNITS is a number from 1 up" >&2; exit 2; }
    stick_options=(--open-units "$open_units")
    [ -z "$unit_size" ] || stick_options+=(--unit-size "$unit_size")
    units_said="; the stick keeps $open_units units open (${unit_size:-4 MiB} each), UNIT_MODEL=$unit_model"
    case $unit_model in
        # 1 TiB: with --lose the device only counts its blocks and holds none, so the size costs nothing.
        placed)
            stick_options+=(--capacity $((1 << 40)) --lose)
            units_said+=": units of physical places, the blocks placed across files as first written"
            ;;
        file) units_said+=": units of each file's own offsets" ;;
        *) say "slow-stick-bench: UNIT_MODEL is placed or file, not $unit_model" >&2; exit 2 ;;
    esac
elif [ -n "${UNIT_MODEL:-}" ]; then
    say "slow-stick-bench: UNIT_MODEL needs OPEN_UNITS" >&2
    exit 2
fi
# The whole installation's target against its limit: a stick that closes units costs more.
whole_factor=$([ -n "$open_units" ] && echo 1.2 || echo 1.15)
mkdir -p "$build"
build=$(cd "$build" && pwd)
state=$build/slow-stick-bench-state

for tool in nginx openssl python3 awk; do
    command -v "$tool" >/dev/null || { say "missing $tool; scripts/install-deps.sh installs it" >&2; exit 1; }
done

launcher=()
! command -v ccache >/dev/null || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target install_bench faultystick -j "$jobs" >"$build.build.log" 2>&1 ||
    { tail -n 20 "$build.build.log" >&2; say "slow-stick-bench: the build failed" >&2; exit 1; }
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

# run_side SIDE [INSTALL_BENCH FLAGS...]: one whole installation onto a stick holding the
# older release (written to its folder beforehand, not through the slow device).
run_side() {
    local side=$1
    shift
    fresh_backing
    rmdir "$work/stick/backing"
    cp -a "$release_old" "$work/stick/backing"
    measure "$side" "$release" "$@" || exit 1
    cp "$work/$side.txt" "$work/$side-last.txt"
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

access_log=$work/nginx/access.log
# A and B: the versions must rise, as must the serials publish.py gives them.
version_a=1.0.0
version_b=1.0.1
# The file whose bytes the damaged scenario changes: the program the stick starts.
damaged_path=Windows/TavoStudio.exe
# Identical trees give identical packages, so A can be published in either format.
export SOURCE_DATE_EPOCH=1700000000

wanted() {
    case " $scenarios " in
        *" $1 "*) return 0 ;;
    esac
    return 1
}

# publish DIR VERSION FORMAT: latest.json names it (publishing the same again changes nothing).
publish() {
    python3 host/publish.py --key "$work/signing.key" --format "$3" "$1" "$2" "$work/www" >/dev/null
}

# host_figures FROM_LINE: what nginx sent after line FROM_LINE of its access log (the
# combined format: request path, status, body bytes), by what was asked for.
host_figures() {
    awk -v from="$1" 'NR > from && $6 == "\"GET" {
        if ($7 ~ /^\/download\/duno\/DUNO_.*\.zip$/) {
            zip += $10; requests++
            if ($9 == 206) ranges++
        } else if ($7 ~ /^\/download\/duno\/DUNO_.*\.manifest\.json$/) {
            manifest += $10
        } else if ($7 == "/download/latest.json") {
            latest += $10
        }
    } END {
        printf "zip_bytes=%.0f\nzip_requests=%d\nzip_ranges=%d\nmanifest_bytes=%.0f\nlatest_bytes=%.0f\ndownloaded=%.0f\n",
            zip, requests, ranges, manifest, latest, zip + manifest
    }' "$access_log"
}

# fresh_backing: the stick's folder emptied, the stick not mounted.
fresh_backing() {
    withdraw_stick
    rm -rf "$work/stick/backing"
    mkdir -p "$work/stick/backing"
}

# measure NAME EXPECTED_TREE [INSTALL_BENCH FLAGS...]: one installation, from the Install
# click, onto the stick as its folder holds it now, mounted afresh so that its statistics
# count this installation alone; each figure goes to $work/NAME-KEY, a line per run. False,
# with the reason said, where the installation failed or left another tree than EXPECTED_TREE.
measure() {
    local name=$1 expected=$2 out=$work/$1.txt from key
    shift 2
    withdraw_stick
    rm -rf "$work/tmp"
    mkdir -p "$work/tmp"
    sync
    present_faulty_stick "$work/stick" "" --write-rate "$write_rate" --read-rate "$read_rate" --stats-every 20 \
        "${stick_options[@]}" ||
        { say "the stick could not be presented: $STICK_PROBLEM" >&2; exit 1; }
    from=$(wc -l <"$access_log")
    if ! TMPDIR=$work/tmp "$harness" "$@" --device-stats "$STICK_STATS" "127.0.0.1:$port" "$ca" "$STICK_ROOT" "$timeout" \
        "$public_key" >"$out" 2>"$work/$name.log"; then
        withdraw_stick
        cp "$work/$name.log" "$build/slow-stick-bench-$name.log"
        say "  $name: the installer harness failed: $(tail -n 1 "$work/$name.log") (its log: $build/slow-stick-bench-$name.log)"
        return 1
    fi
    withdraw_stick
    printf 'device_written=%s\ndevice_read=%s\nunit_closes=%s\nunit_close_bytes=%s\n' \
        "$(value bytes_written "$STICK_STATS")" "$(value bytes_read "$STICK_STATS")" \
        "$(value unit_closes "$STICK_STATS")" "$(value unit_close_bytes "$STICK_STATS")" >>"$out"
    host_figures "$from" >>"$out"
    if [ "$(value bar_device_bytes_seen "$out")" != 1 ]; then
        say "  $name: the harness never read the stick's statistics"
        return 1
    fi
    if ! diff -rq -x .tavo-release.json "$expected" "$work/stick/backing" >"$work/differences"; then
        say "  $name: the installed tree differs from the release:"
        head -n 5 "$work/differences"
        return 1
    fi
    [ -s "$work/stick/backing/.tavo-release.json" ] || { say "  $name: no release record on the stick"; return 1; }
    for key in install_seconds downloaded zip_bytes zip_requests zip_ranges manifest_bytes device_written device_read \
        unit_closes unit_close_bytes bar_stall_max_ms; do
        value "$key" "$out" >>"$work/$name-$key"
    done
    # Where the bar stood still, for the run in which it stood still longest.
    printf '%s\t%s\t%s\t%s\n' "$(value bar_stall_max_ms "$out")" "$(value bar_stall_value "$out")" \
        "$(value bar_stall_at_seconds "$out")" "$(value bar_stall_stage "$out")" >>"$work/$name-stalls"
    awk -v t="$(value install_seconds "$out")" -v zip="$(value zip_bytes "$out")" -v n="$(value zip_requests "$out")" \
        -v m="$(value manifest_bytes "$out")" -v w="$(value device_written "$out")" -v r="$(value device_read "$out")" \
        -v closes="$(value unit_closes "$out")" -v cb="$(value unit_close_bytes "$out")" -v units="$open_units" \
        -v name="$name" 'BEGIN {
        printf "  %s: %.1f s; package %.2f MB in %d requests, manifest %.1f KB; the stick wrote %.2f MB, read %.1f MB",
            name, t, zip / 1e6, n, m / 1e3, w / 1e6, r / 1e6
        if (units != "")
            printf "; %d units closed to open others, costing %.1f MB of writing", closes, cb / 1e6
        printf "\n"
    }'
}

# stall_line NAME: the longest time the bar stood still in NAME's runs, and where.
stall_line() {
    sort -t "$(printf '\t')" -k 1,1 -g -r "$work/$1-stalls" | head -n 1 | awk -F '\t' -v runs="$reps" '{
        printf "  the bar stood still at most %.1f s while bytes moved (of %d run%s; longest at %d%%, %.1f s after the click, \"%s\")\n",
            $1 / 1000, runs, runs == 1 ? "" : "s", $2, $3, $4
    }'
}

# installed_a: the stick's folder as an installation of A through the installer left it,
# kept from the full scenario, or else made here onto the plain folder (not through the slow
# stick, at the line's speed).
stick_holding_a() {
    if [ ! -d "$installed_a" ]; then
        publish "$release_a" "$version_a" "$format"
        fresh_backing
        rm -rf "$work/tmp"
        mkdir -p "$work/tmp"
        say "  (installing A onto the stick's folder first)"
        TMPDIR=$work/tmp "$harness" "127.0.0.1:$port" "$ca" "$work/stick/backing" "$timeout" "$public_key" \
            >"$work/installing-a.txt" 2>"$work/installing-a.log" ||
            { say "the installation of A failed: $(tail -n 1 "$work/installing-a.log")" >&2; exit 1; }
        diff -rq -x .tavo-release.json "$release_a" "$work/stick/backing" >"$work/differences" ||
            { say "the installation of A left another tree:" >&2; head -n 5 "$work/differences" >&2; exit 1; }
        cp -a "$work/stick/backing" "$installed_a"
    fi
    withdraw_stick
    rm -rf "$work/stick/backing"
    cp -a "$installed_a" "$work/stick/backing"
}

# run_scenario SCENARIO WRITERS: REPS runs of it, its figures under the name SCENARIO-wWRITERS.
run_scenario() {
    local scenario=$1 writers=$2 name=$1-w$2 i file size
    local flags=(--writers "$writers")
    rm -f "$work/$name"-*
    say "-- $scenario, --writers $writers"
    for ((i = 1; i <= reps; i++)); do
        case $scenario in
            v2-full)
                publish "$release_a" "$version_a" v2
                fresh_backing
                measure "$name" "$release_a" "${flags[@]}" || return 0
                ;;
            full)
                publish "$release_a" "$version_a" "$format"
                fresh_backing
                measure "$name" "$release_a" "${flags[@]}" || return 0
                [ -d "$installed_a" ] || cp -a "$work/stick/backing" "$installed_a"
                ;;
            over-old)
                publish "$release_a" "$version_a" "$format"
                fresh_backing
                rmdir "$work/stick/backing"
                cp -a "$release_old" "$work/stick/backing"
                measure "$name" "$release_a" "${flags[@]}" || return 0
                ;;
            same)
                stick_holding_a
                publish "$release_a" "$version_a" "$format"
                measure "$name" "$release_a" "${flags[@]}" || return 0
                ;;
            damaged)
                stick_holding_a
                publish "$release_a" "$version_a" "$format"
                file=$work/stick/backing/$damaged_path
                size=$(stat -c %s "$file")
                # 64 KiB of new bytes in the middle, the file's size kept.
                dd if=/dev/urandom of="$file" bs=4096 count=16 seek=$((size / 2 / 4096)) conv=notrunc status=none
                if [ "$(stat -c %s "$file")" != "$size" ] || cmp -s "$file" "$release_a/$damaged_path"; then
                    say "the damage to $damaged_path did not take" >&2
                    exit 1
                fi
                measure "$name" "$release_a" "${flags[@]}" || return 0
                ;;
            update)
                stick_holding_a
                publish "$release_b" "$version_b" "$format"
                measure "$name" "$release_b" "${flags[@]}" || return 0
                ;;
        esac
    done
    stall_line "$name"
    scenario_done+=("$name")
}

# ran NAME: NAME's runs all ended as they should.
ran() {
    case " ${scenario_done[*]} " in
        *" $1 "*) return 0 ;;
    esac
    return 1
}

# median_of NAME KEY
median_of() {
    median <"$work/$1-$2"
}

# target LABEL VALUE LIMIT UNIT HOW: a line of the table's targets, PASS where VALUE <= LIMIT.
target() {
    awk -v label="$1" -v v="$2" -v limit="$3" -v unit="$4" -v how="$5" 'BEGIN {
        scale = unit == "MB" ? 1e6 : 1
        shown = unit == "B" ? "%10d" : unit == "s" ? "%10.3f" : "%10.2f"
        printf "  %-17s " shown " %-2s <= " shown " %-2s  %-58s %s\n", label, v / scale, unit, limit / scale, unit, how,
            v <= limit ? "PASS" : "over"
    }' >>"$work/targets"
}

say "installer harness: $harness"
say "line: nginx limit_rate $line_rate bytes/s ($line_mbit Mbit/s); stick: $write_mbps MB/s writing, $read_mbps MB/s reading"
say "scenarios: $scenarios (FORMAT=$format); writers: $writers_values${units_said:-}"
: >"$work/table"
: >"$work/targets"
for size in $sizes; do
    release=$work/release-$size
    say "== $size MiB release"
    rm -rf "$work/www/download"
    python3 bench/install_release.py "$size" "$release" >/dev/null
    # A run that stands still ends: four times the whole installation's limit, and a minute;
    # where the stick closes units, as if every 256 KiB written closed one (several files
    # written at once close a unit nearly every write).
    timeout=${TIMEOUT:-$(du -sb "$release" | awk -v line="$line_rate" -v wr="$write_rate" -v rr="$read_rate" \
        -v unit="${unit_size:-4194304}" -v units="$open_units" '{
        closes = units != "" ? $1 / 262144 * unit / wr : 0
        printf "%d", 60 + 4 * ($1 / line + $1 / wr + $1 / rr + closes) }')}
    release_old=$work/release-$size-old
    rm -rf "$release_old"
    if wanted read-back || wanted over-old; then
        python3 bench/install_release.py --older "$size" "$release_old" >/dev/null
        say "the older release: $(du -sb "$release_old" | awk '{ printf "%.1f", $1 / 1e6 }') MB in $(find "$release_old" -type f | wc -l) files, none alike the new one's"
    fi
    if wanted read-back; then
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
        rm -f "$package"
    fi
    scenario_done=()
    if [ "$scenarios" != read-back ]; then
        release_a=$release
        release_b=$work/release-$size-b
        installed_a=$work/installed-a-$size
        rm -rf "$release_b" "$installed_a"
        publish "$release_a" "$version_a" "$format"
        package_a=$work/www/download/duno/DUNO_$version_a.zip
        say "release A ($version_a): $(stat -c %s "$package_a" | awk '{ printf "%.1f", $1 / 1e6 }') MB packed, $(du -sb "$release_a" | awk '{ printf "%.1f", $1 / 1e6 }') MB in $(find "$release_a" -type f | wc -l) files"
        if wanted update; then
            python3 bench/install_release.py --update "$change_percent" "$release_a" "$release_b" >"$work/changed-files"
            say "release B ($version_b): $(wc -l <"$work/changed-files") files of A changed, $(awk -F '\t' '{ s += $2 } END { printf "%.1f", s / 1e6 }' "$work/changed-files") MB of them in A"
        fi
        for scenario in v2-full full over-old same damaged update; do
            if wanted "$scenario"; then
                for w in $writers_values; do
                    run_scenario "$scenario" "$w"
                done
            fi
        done
    fi

    # The table's rows and targets for this size, per writers value.
    manifest_a=$work/www/download/duno/DUNO_$version_a.manifest.json
    manifest_b=$work/www/download/duno/DUNO_$version_b.manifest.json
    for w in $writers_values; do
        full_seconds=${FULL_SECONDS:-}
        v2_seconds=
        ! ran "full-w$w" || full_seconds=$(median_of "full-w$w" install_seconds)
        ! ran "v2-full-w$w" || v2_seconds=$(median_of "v2-full-w$w" install_seconds)
        for scenario in v2-full full over-old same damaged update; do
            wanted "$scenario" || continue
            name=$scenario-w$w
            if ! ran "$name"; then
                printf '%-5s %-8s %2s %s\n' "$size" "$scenario" "$w" "failed (see above)" >>"$work/table"
                continue
            fi
            awk -v size="$size" -v name="$scenario" -v writers="$w" -v t="$(median_of "$name" install_seconds)" \
                -v zip="$(median_of "$name" zip_bytes)" -v n="$(median_of "$name" zip_requests)" \
                -v m="$(median_of "$name" manifest_bytes)" -v wrote="$(median_of "$name" device_written)" \
                -v r="$(median_of "$name" device_read)" -v cb="$(median_of "$name" unit_close_bytes)" \
                -v still="$(median_of "$name" bar_stall_max_ms)" -v full="$full_seconds" -v line="$line_rate" \
                -v wr="$write_rate" -v rr="$read_rate" 'BEGIN {
                limit = (zip + m) / line + wrote / wr + r / rr
                overlap = ((zip + m) / line > wrote / wr ? (zip + m) / line : wrote / wr) + r / rr
                ratio = full > 0 ? sprintf("%.2f", t / full) : "-"
                printf "%-5s %-8s %2d %8.1f %9.2f %5d %9.1f %9.2f %9.1f %9.1f %8.1f %9.1f %7.1f %7s\n", size, name, writers, t,
                    zip / 1e6, n, m / 1e3, wrote / 1e6, r / 1e6, cb / 1e6, limit, overlap, still / 1000, ratio
            }' >>"$work/table"
        done
        if [ -n "$v2_seconds" ] && [ -n "$full_seconds" ] && wanted full; then
            awk -v v2="$v2_seconds" -v t="$full_seconds" -v size="$size" -v format="$format" -v w="$w" 'BEGIN {
                printf "  %s MiB, full, --writers %s: %.1f s from a %s document against %.1f s from a v2 one (ratio %.2f)\n", size, w, t, format, v2, t / v2
            }' >>"$work/targets"
        fi
        for scenario in full over-old same damaged update; do
            name=$scenario-w$w
            ran "$name" || continue
            case $scenario in
                full | over-old)
                    [ "$scenario" = over-old ] || [ "$format" = v3 ] || continue
                    # The package can be written while it comes: the slower of the two, then the read-back.
                    limits=$(awk -v zip="$(median_of "$name" zip_bytes)" -v m="$(median_of "$name" manifest_bytes)" \
                        -v wrote="$(median_of "$name" device_written)" -v r="$(median_of "$name" device_read)" \
                        -v line="$line_rate" -v wr="$write_rate" -v rr="$read_rate" -v f="$whole_factor" 'BEGIN {
                        l = (zip + m) / line; w = wrote / wr; rb = r / rr
                        printf "%.3f\t%s x (max(line %.1f s, writing %.1f s) + reading %.1f s)\n", f * ((l > w ? l : w) + rb), f, l, w, rb
                    }')
                    target "$size $scenario w$w" "$(median_of "$name" install_seconds)" "${limits%%$'\t'*}" s \
                        "time: ${limits#*$'\t'}"
                    ;;
                same)
                    target "$size same w$w" "$(median_of "$name" zip_bytes)" 0 B "package bytes: none"
                    target "$size same w$w" "$(median_of "$name" device_written)" 65536 B "stick wrote: the record and journal, 64 KiB"
                    ;;
                damaged)
                    python3 bench/manifest_delta.py entry "$manifest_a" "$damaged_path" >"$work/damaged-entry"
                    target "$size damaged w$w" "$(median_of "$name" zip_bytes)" \
                        "$(awk -v c="$(value compressed "$work/damaged-entry")" 'BEGIN { printf "%.0f", 1.1 * c + 65536 }')" MB \
                        "package: 1.1 x $(awk -v c="$(value compressed "$work/damaged-entry")" 'BEGIN { printf "%.2f", c / 1e6 }') MB (entry, compressed) + 64 KiB"
                    target "$size damaged w$w" "$(median_of "$name" device_written)" \
                        "$(awk -v c="$(value size "$work/damaged-entry")" 'BEGIN { printf "%.0f", 1.2 * c }')" MB \
                        "stick wrote: 1.2 x $(awk -v c="$(value size "$work/damaged-entry")" 'BEGIN { printf "%.2f", c / 1e6 }') MB (the file)"
                    ;;
                update)
                    python3 bench/manifest_delta.py changed "$manifest_a" "$manifest_b" >"$work/update-entries"
                    manifest_size=$(stat -c %s "$manifest_b")
                    compressed=$(value compressed "$work/update-entries")
                    changed_size=$(value size "$work/update-entries")
                    target "$size update w$w" "$(median_of "$name" downloaded)" \
                        "$(awk -v c="$compressed" -v m="$manifest_size" 'BEGIN { printf "%.0f", 1.1 * c + m + 65536 }')" MB \
                        "$(awk -v c="$compressed" -v m="$manifest_size" -v n="$(value entries "$work/update-entries")" 'BEGIN {
                            printf "downloaded: 1.1 x %.2f MB (%d entries) + %.1f KB + 64 KiB", c / 1e6, n, m / 1e3 }')"
                    target "$size update w$w" "$(median_of "$name" device_written)" \
                        "$(awk -v c="$changed_size" 'BEGIN { printf "%.0f", 1.2 * c }')" MB \
                        "$(awk -v c="$changed_size" 'BEGIN { printf "stick wrote: 1.2 x %.2f MB (the changed files)", c / 1e6 }')"
                    if [ -n "$full_seconds" ]; then
                        target "$size update w$w" "$(median_of "$name" install_seconds)" \
                            "$(awk -v f="$full_seconds" 'BEGIN { printf "%.3f", 0.25 * f }')" s \
                            "$(awk -v f="$full_seconds" 'BEGIN { printf "time: 0.25 x %.1f s (the full installation)", f }')"
                    fi
                    ;;
            esac
        done
    done
    rm -rf "$release" "$work/release-$size-b" "$work/release-$size-old" "$work/installed-a-$size" "$work/stick/backing" \
        "$work/tmp"
done

if [ "$scenarios" != read-back ]; then
    say ""
    say "results (median of $reps; line $line_mbit Mbit/s, stick $write_mbps MB/s writing, $read_mbps MB/s reading, FORMAT=$format${open_units:+, OPEN_UNITS=$open_units UNIT_MODEL=$unit_model}):"
    printf '%-5s %-8s %2s %8s %9s %5s %9s %9s %9s %9s %8s %9s %7s %7s\n' MiB scenario w "time s" "pkg MB" "reqs" \
        "mfst KB" "wrote MB" "read MB" "close MB" "limit s" "overlap s" "still s" "/full"
    cat "$work/table"
    if [ -s "$work/targets" ]; then
        say "targets:"
        cat "$work/targets"
    fi
    say "(time: Install click to \"Installer ready.\"; pkg: the package's bytes nginx sent, in reqs requests; mfst: the manifest's;"
    say " w: --writers; close MB: what the stick's unit closes cost it in writing (OPEN_UNITS), not in the limits;"
    say " limit: package and manifest over the line + the stick's writing + its reading, one after the other;"
    say " overlap: the larger of the line's time and the writing's, + the reading; still: the longest still bar while bytes moved)"
fi
