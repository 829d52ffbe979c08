#!/usr/bin/env bash
# A release day: N installers at once ask the same host, through a caching edge, for the
# same three objects (latest.json, the manifest, the package). Makes a 20 MiB release,
# signs and publishes it, serves it from the origin nginx (host/edge/origin.sh: plain HTTP
# on loopback, its access log recording $body_bytes_sent), starts the edge in front of it
# (host/edge/edge.sh: TLS, the bench's own CA), and for each N starts N headless
# installers at once (bench/load_client), each onto a folder of its own with its own TMPDIR
# and XDG_CONFIG_HOME: once on a warm edge (cleared, then one installer through it) and
# once on a cold one (cleared). Prints one row per run: the bytes and requests that reached the
# origin, the edge's hit ratio, the slowest and the median installer, and whether every
# installer ended installed with exactly the release on its folder. Targets: on a warm edge
# the origin sends each object at most once, whatever N; on a cold edge, with request
# collapsing, about once. A figure that cannot be measured, an installer that did not
# end installed or a folder that differs from the release fails the bench.
#
# Usage: bench/load-bench.sh [BUILD_DIR]   (default build/bench; load_client is built there)
#        NS="1 10 50"        how many installers at once
#        STATES="warm cold"  the edge's states, in this order for each N
#        SIZE_MIB=20         the release's size
#        TIMEOUT=300         seconds an installer may take
#        LOGS=DIR            keeps each run's lines of both logs there (N-STATE-origin.log, N-STATE-edge.log)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/bench}
ns=${NS:-1 10 50}
states=${STATES:-warm cold}
size_mib=${SIZE_MIB:-20}
timeout=${TIMEOUT:-300}
logs=${LOGS:-}
[ -z "$logs" ] || { mkdir -p "$logs" && logs=$(cd "$logs" && pwd); }
edge_script=$root/host/edge/edge.sh
origin_script=$root/host/edge/origin.sh

for tool in nginx openssl flock curl python3; do
    command -v "$tool" >/dev/null || { say "missing $tool; scripts/install-deps.sh installs it" >&2; exit 1; }
done
command -v traffic_server >/dev/null || { say "missing traffic_server (package trafficserver)" >&2; exit 1; }
for n in $ns; do
    case $n in '' | *[!0-9]* | 0) say "NS holds $n, not a count of installers" >&2; exit 1 ;; esac
done
for state in $states; do
    case $state in warm | cold) ;; *) say "STATES holds $state; warm and cold are known" >&2; exit 1 ;; esac
done

mkdir -p "$build"
build=$(cd "$build" && pwd)
# A build folder already configured keeps its type; a new one is a release build.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target load_client -j 4 >/dev/null
client=$build/bench/load_client

install_cleanup_traps
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-load-bench.XXXXXX")
on_cleanup rm -rf "$work"
certs=$work/certs
"$root/host/local-nginx.sh" certs "$certs"
ca=$certs/ca.pem
public_key=$(python3 host/make-signing-key.py "$work/signing.key")

release=$work/release
python3 bench/install_release.py "$size_mib" "$release" >/dev/null
version=load-$size_mib
mkdir -p "$work/www"
python3 host/publish.py --key "$work/signing.key" "$release" "$version" "$work/www" >/dev/null
objects=(/download/latest.json "/download/duno/DUNO_$version.manifest.json" "/download/duno/DUNO_$version.zip")

# The origin: the production locations on a plain loopback port; the edge makes the TLS
# towards the installers.
origin_http=$("$root/host/local-nginx.sh" free-port)
"$origin_script" start "$work/origin" "$origin_http" "$work/www"
on_cleanup "$origin_script" stop "$work/origin"
origin_log=$work/origin/access.log

edge_port=$("$root/host/local-nginx.sh" free-port)
edge=$work/edge
"$edge_script" start "$edge" --origin "http://127.0.0.1:$origin_http" --port "$edge_port" \
    --cert "$certs/server.pem" --key "$certs/server.key" >"$work/edge-start.log" 2>&1 ||
    { cat "$work/edge-start.log" >&2; say "the edge did not start" >&2; exit 1; }
on_cleanup "$edge_script" stop "$edge"
edge_log=$edge/log/edge.log

# The edge answers with the origin's bytes, over TLS the bench's CA vouches for.
for object in "${objects[@]}"; do
    cmp -s <(curl -sS --fail --cacert "$ca" "https://127.0.0.1:$edge_port$object") "$work/www$object" ||
        { say "the edge does not serve $object as the origin has it" >&2; exit 1; }
done

# A file not yet written counts as empty.
size_of() {
    stat -c %s "$1" 2>/dev/null || echo 0
}

# mark NAME: a request through the edge that both logs record (a 404 of the origin's, not
# cached), so that a run's lines are those between its two marks, however late the edge
# writes them.
mark() {
    local status
    status=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$ca" "https://127.0.0.1:$edge_port/load-bench-mark/$1")
    [ "$status" = 404 ] || { say "the mark $1 was answered $status" >&2; exit 1; }
}

# between FILE BEGIN END: the lines of FILE after the mark BEGIN and before the mark END.
between() {
    awk -v begin="/load-bench-mark/$2 " -v end="/load-bench-mark/$3 " '
        index($0 " ", end) { exit } inside { print } index($0 " ", begin) { inside = 1 }' "$1"
}

marked() {
    grep -q "/load-bench-mark/$2 " "$1" 2>/dev/null
}

# clients COUNT RUN_DIR: COUNT installers started together, each onto RUN_DIR/cI/stick;
# each one's key=value lines in RUN_DIR/cI/out, its exit status in RUN_DIR/cI/status.
clients() {
    local count=$1 run=$2 i lock=$2/go
    mkdir -p "$run"
    : >"$lock"
    # They wait on a shared lock the bench holds until all of them are waiting, so that
    # none starts ahead of the others by the time it takes to start the rest.
    exec 9>"$lock"
    flock -x 9
    for ((i = 1; i <= count; i++)); do
        mkdir -p "$run/c$i/stick" "$run/c$i/tmp" "$run/c$i/config"
        (
            exec 9>&-
            touch "$run/c$i/waiting"
            flock -s "$lock" true
            status=0
            env TMPDIR="$run/c$i/tmp" XDG_CONFIG_HOME="$run/c$i/config" \
                "$client" "127.0.0.1:$edge_port" "$ca" "$run/c$i/stick" "$public_key" "$timeout" \
                >"$run/c$i/out" 2>"$run/c$i/err" || status=$?
            printf '%s\n' "$status" >"$run/c$i/status"
        ) &
    done
    wait_until 60 all_waiting "$run" "$count" || { say "the installers did not get ready to start" >&2; exit 1; }
    flock -u 9
    exec 9>&-
    wait
}

all_waiting() {
    [ "$(find "$1" -maxdepth 2 -name waiting | wc -l)" -eq "$2" ]
}

# verify COUNT RUN_DIR: every installer ended installed with the release on its folder;
# sets INSTALLED, TIMES (their seconds, one a line), RESULTS (each installer's result,
# counted) and PROBLEMS.
verify() {
    local count=$1 run=$2 i results=
    INSTALLED=0
    TIMES=
    PROBLEMS=
    for ((i = 1; i <= count; i++)); do
        local dir=$run/c$i result
        result=$(sed -n 's/^result=//p' "$dir/out" 2>/dev/null)
        results+="${result:-no result}"$'\n'
        if [ "$(cat "$dir/status" 2>/dev/null)" != 0 ] || [ "$result" != installed ]; then
            PROBLEMS+="client $i: ${result:-no result} ($(tail -n 1 "$dir/err" 2>/dev/null))"$'\n'
            continue
        fi
        if [ ! -s "$dir/stick/.tavo-release.json" ]; then
            PROBLEMS+="client $i: no record of the release on its folder"$'\n'
            continue
        fi
        if ! diff -rq -x .tavo-release.json "$release" "$dir/stick" >"$dir/differences" 2>&1; then
            PROBLEMS+="client $i: its folder differs from the release: $(head -n 1 "$dir/differences")"$'\n'
            continue
        fi
        INSTALLED=$((INSTALLED + 1))
        TIMES+=$(sed -n 's/^installed_seconds=//p' "$dir/out")$'\n'
    done
    RESULTS=$(printf '%s' "$results" | sort | uniq -c | awk '{ n = $1; $1 = ""; printf "%s%d%s", sep, n, $0; sep = ", " }')
}

# origin_figures LOG_PART: per object, the requests and body bytes the origin answered;
# sets ORIGIN_BYTES, ORIGIN_REQUESTS and OBJECT_LINES ("path requests bytes size").
# Its lines read: ADDRESS [TIME] "METHOD PATH PROTOCOL" STATUS BODY_BYTES range=...; a line
# of another shape fails the figures.
origin_figures() {
    local part=$1 object
    ORIGIN_BYTES=$(awk -F'"' '{ split($3, a, " "); if (a[2] !~ /^[0-9]+$/) exit 1; sum += a[2] } END { print sum + 0 }' "$part") ||
        return 1
    ORIGIN_REQUESTS=$(wc -l <"$part")
    OBJECT_LINES=
    for object in "${objects[@]}"; do
        OBJECT_LINES+=$(awk -F'"' -v path="$object" -v size="$(size_of "$work/www$object")" '
            { split($2, r, " "); split($3, a, " ") }
            r[2] == path { n++; sum += a[2] } END { printf "%s %d %d %d", path, n, sum, size }' "$part")$'\n'
    done
}

# edge_figures LOG_PART: the installers' requests the edge answered (not its own
# background fetches, internal=1) and how many of them from its cache (a cache result
# ending in HIT: TCP_HIT, TCP_MEM_HIT, TCP_CF_HIT, TCP_REFRESH_HIT for a 304 from the
# origin...); sets EDGE_REQUESTS, EDGE_HITS and EDGE_RESULTS (each result, counted).
# Fails on a line without a cache result.
edge_figures() {
    local counts
    counts=$(awk '/ internal=1 / { next } {
            result = ""
            for (i = 1; i <= NF; i++) if ($i ~ /^(TCP|ERR)_[A-Z_]+$/) { result = $i; break }
            if (result == "") { bad = 1; exit }
            n++; if (result ~ /HIT$/) h++; seen[result]++
        } END {
            if (bad) exit 1
            line = ""; for (r in seen) line = line " " r "=" seen[r]
            print n + 0, h + 0, line
        }' "$1") || return 1
    read -r EDGE_REQUESTS EDGE_HITS EDGE_RESULTS <<<"$counts"
    [ -n "$EDGE_REQUESTS" ] && [ -n "$EDGE_HITS" ]
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

say "release: $(du -sm --apparent-size "$release" | cut -f1) MiB in $(find "$release" -type f | wc -l) files," \
    "package $(size_of "$work/www${objects[2]}") bytes, manifest $(size_of "$work/www${objects[1]}")," \
    "latest.json $(size_of "$work/www${objects[0]}")"
say "origin: nginx on 127.0.0.1:$origin_http (HTTP, for the edge); edge on 127.0.0.1:$edge_port (TLS)"
say "installer core: $client"
say
table=$work/table
printf '| N | edge | origin bytes | origin requests | edge hit ratio | slowest | median | installed | target |\n' >"$table"
printf '|---|---|---|---|---|---|---|---|---|\n' >>"$table"
failed=0
overs=0
run_number=0
for n in $ns; do
    for state in $states; do
        run_number=$((run_number + 1))
        run=$work/run-$run_number
        "$edge_script" clear "$edge" >>"$work/edge-start.log" 2>&1 || { say "the edge could not be cleared" >&2; exit 1; }
        if [ "$state" = warm ]; then
            clients 1 "$run/warm-up"
            verify 1 "$run/warm-up"
            [ "$INSTALLED" -eq 1 ] || { say "the warming installer failed: $PROBLEMS" >&2; exit 1; }
            rm -rf "$run/warm-up"
        fi
        mark "$run_number-begin"
        clients "$n" "$run"
        mark "$run_number-end"
        wait_until 30 marked "$edge_log" "$run_number-end" || { say "the edge's log never records the run's end" >&2; exit 1; }
        wait_until 30 marked "$origin_log" "$run_number-end" || { say "the origin's log never records the run's end" >&2; exit 1; }
        between "$origin_log" "$run_number-begin" "$run_number-end" >"$run/origin.log"
        between "$edge_log" "$run_number-begin" "$run_number-end" >"$run/edge.log"
        if [ -n "$logs" ]; then
            cp "$run/origin.log" "$logs/$n-$state-origin.log"
            cp "$run/edge.log" "$logs/$n-$state-edge.log"
        fi
        verify "$n" "$run"
        origin_figures "$run/origin.log" || { say "the origin's access log has lines of another shape" >&2; exit 1; }
        ratio=unmeasured
        EDGE_RESULTS=
        if edge_figures "$run/edge.log" && [ "$EDGE_REQUESTS" -gt 0 ]; then
            ratio=$(awk -v h="$EDGE_HITS" -v r="$EDGE_REQUESTS" 'BEGIN { printf "%.3f (%d of %d)", h / r, h, r }')
        else
            say "N=$n $state: the edge's log says nothing of whether its answers were hits" >&2
            failed=1
        fi
        slowest=-
        middle=-
        if [ -n "$TIMES" ]; then
            slowest="$(printf '%s' "$TIMES" | sort -n | tail -n 1) s"
            middle="$(printf '%s' "$TIMES" | median) s"
        fi
        # Each object at most once from the origin, warm or cold: on a cold edge the one
        # fetch that fills it, the others collapsed onto it.
        target=PASS
        copies=
        while read -r path requests bytes object_size; do
            [ -n "$path" ] || continue
            factor=$(awk -v b="$bytes" -v s="$object_size" 'BEGIN { printf "%.2f", b / s }')
            copies+="${path##*/} ${factor}x ($requests req); "
            if [ "$bytes" -gt "$object_size" ]; then
                [ "$target" = PASS ] && target="over:" || target+=","
                target+=" ${path##*/} ${factor}x"
            fi
        done <<<"$OBJECT_LINES"
        [ "$target" = PASS ] || overs=$((overs + 1))
        if [ "$INSTALLED" -ne "$n" ]; then
            failed=1
            say "N=$n $state: $((n - INSTALLED)) of $n installers did not end with the release:" >&2
            printf '%s' "$PROBLEMS" | head -n 10 | sed 's/^/  /' >&2
        fi
        printf '| %d | %s | %d | %d | %s | %s | %s | %d of %d | %s |\n' "$n" "$state" "$ORIGIN_BYTES" \
            "$ORIGIN_REQUESTS" "$ratio" "$slowest" "$middle" "$INSTALLED" "$n" "$target" >>"$table"
        say "N=$n $state: installers: $RESULTS; the folders checked: $INSTALLED hold the release"
        say "  origin sent ${copies%; }; edge:$EDGE_RESULTS"
        rm -rf "$run"
    done
done
say
cat "$table"
say
say "targets: each object at most once from the origin (latest.json, the manifest, the package); $overs run(s) over"
[ "$failed" -eq 0 ] || { say "load-bench: FAILED (see above)" >&2; exit 1; }
