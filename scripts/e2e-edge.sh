#!/usr/bin/env bash
# End-to-end through a caching edge: the real installer program on a virtual display,
# talking HTTPS to Apache Traffic Server (host/edge/edge.sh), which fetches over plain
# HTTP from nginx serving the published releases (host/edge/origin.sh). Each row runs on a
# cold edge (its cache emptied) and again on a warm one, and reads in the edge's log and
# the origin's what was fetched and at what cost:
#   whole     a stick with an old installation: the whole package, through the edge;
#   update    the stick holds release A, B differs in some files: only their ranges;
#   mend      the stick holds B with one file damaged: only that entry's range;
#   resume    the connection cut mid-package (cold: the edge restarted under a slow origin;
#             warm: a relay in front of the edge cuts it): the rest by a range;
#   publish   a new release published while the edge holds the previous latest.json,
#             with publish.py --purge-cmd and without: the installer installs the new one;
#   stale     the edge serves an older signed latest.json than this computer has seen:
#             the window says so and to try later, nothing is fetched, the stick is as it
#             was; once the edge has caught up, the next start installs.
#
# Usage: scripts/e2e-edge.sh [BUILD_DIR]   (default build/e2e; the installer e2e-test.sh
#        builds there is reused, the edge taking its host port)
#        EDGE_RELEASE_KIB=N   the release's largest file (default 16384)
# Where the machine cannot mount an image it says why and skips (exit 0).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/e2e}
mkdir -p "$build"
build=$(cd "$build" && pwd)
state=$build/e2e-state
case_dir=$build/e2e-edge
label=TAVOEDGE
payload_kib=${EDGE_RELEASE_KIB:-16384}
installed="Installer ready."
version_a=6.0.71
version_b=6.0.72
version_c=6.0.73
version_d=6.0.74

for tool in nginx traffic_server curl openssl xdotool Xvfb python3 cmake ninja diff; do
    command -v "$tool" >/dev/null || { say "e2e-edge: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

install_cleanup_traps
mkdir -p "$state"
fresh_case "$case_dir"
www=$case_dir/www
edge_dir=$case_dir/edge
origin_dir=$case_dir/origin
settings=XDG_CONFIG_HOME=$case_dir/config

say "== edge: building the installer against the loopback host"
build_for_loopback "$state" "$build"
if other=$(other_tavo_volume); then
    skip "another TAVO volume is mounted, $other; the installer could pick it instead"
fi
origin_port=$(host/local-nginx.sh free-port)

# ---- the origin and the edge

# start_origin RATE: nginx serving $www on origin_port, each answer slowed to RATE (0: not).
start_origin() {
    ORIGIN_NGINX_EXTRA="limit_rate $1;" host/edge/origin.sh start "$origin_dir" "$origin_port" "$www"
}
on_cleanup host/edge/origin.sh stop "$origin_dir"

# start_edge PORT [NAME]: the edge on PORT (the installer's host port, or behind the relay).
start_edge() {
    local names=()
    [ $# -lt 2 ] || names=(--name "$2")
    host/edge/edge.sh start "$edge_dir" --origin "http://127.0.0.1:$origin_port" --port "$1" \
        --cert "$state/certs/server.pem" --key "$state/certs/server.key" ${names[@]+"${names[@]}"}
}
on_cleanup host/edge/edge.sh stop "$edge_dir"

edge_url=https://127.0.0.1:$HOST_PORT
edge_log=$edge_dir/log/edge.log
origin_log=$origin_dir/access.log

# The edge writes its log a few seconds late. A request for a name it does not serve, logged
# after everything before it, shows when all is in.
log_marks=0
flush_edge_log() {
    log_marks=$((log_marks + 1))
    local mark="edge-log-mark-$log_marks.invalid"
    curl -s -o /dev/null --cacert "$state/certs/ca.pem" -H "Host: $mark" "$edge_url/" || true
    wait_until 30 grep -qs "https://$mark/" "$edge_log" || failure "the edge's log did not reach its mark"
}

# mark_logs: the row's lines of both logs start after this.
mark_logs() {
    flush_edge_log
    edge_from=$(($(wc -l <"$edge_log") + 1))
    origin_from=$(($(wc -l <"$origin_log") + 1))
}

# edge_lines PATTERN: the row's lines of the edge log for URLs matching PATTERN, the edge's
# own background fetches left out (edge_internal_lines has those).
edge_lines() {
    tail -n "+$edge_from" "$edge_log" | grep ' internal=0 ' | grep -E " https://[^ ]*$1 " || true
}
edge_internal_lines() {
    tail -n "+$edge_from" "$edge_log" | grep ' internal=1 ' | grep -E " https://[^ ]*$1 " || true
}
# origin_lines PATTERN: the row's requests at the origin for paths matching PATTERN.
origin_lines() {
    tail -n "+$origin_from" "$origin_log" | grep -E "\"GET [^ ]*$1 " || true
}
# has_line TEXT PATTERN: a line of TEXT matches the extended expression PATTERN.
has_line() {
    grep -Eq -- "$2" <<<"$1"
}
lacks_line() {
    ! has_line "$@"
}
count() {
    grep -c . || true
}
# origin_bytes PATTERN: the body bytes the origin sent for them.
origin_bytes() {
    origin_lines "$1" | awk '{ sum += $8 } END { print sum + 0 }'
}
package_of() {
    printf '/download/duno/DUNO_%s\\.zip' "$1"
}
manifest_of() {
    printf '/download/duno/DUNO_%s\\.manifest\\.json' "$1"
}

# cost VERSION: one line on what the row's package requests cost the origin.
# whole_once_and_the_directory PATTERN: one whole answer of the origin, and at most one range.
whole_once_and_the_directory() {
    [ "$(origin_lines "$1" | grep -c ' range="-"' || true)" = 1 ] && [ "$(origin_lines "$1" | grep -vc ' range="-"' || true)" -le 1 ]
}
cost() {
    local package size
    package=$(package_of "$1")
    size=$(stat -c %s "$www/download/duno/DUNO_$1.zip")
    say "  cost: the installer sent the edge $(edge_lines "$package" | count) requests for the package" \
        "($(edge_lines "$package" | grep -c ' range=bytes' || true) ranges; cache results:" \
        "$(edge_lines "$package" | awk '{ print $9 }' | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }'));" \
        "the origin sent $(origin_lines "$package" | count) answers, $(origin_bytes "$package") bytes of the $size-byte package" \
        "($(edge_internal_lines "$package" | count) of them to the edge's background fetch)"
}

# ---- the rows

# new_row NAME: its folder, and the stick (its root in $stick) emptied.
stick=
new_row() {
    row_dir=$case_dir/$1
    mkdir -p "$row_dir/tmp"
    if [ -z "$stick" ]; then
        present_stick "$case_dir/stick.img" "$label" 96 "$case_dir/stick" ||
            failure "the stick could not be presented: $STICK_PROBLEM"
        stick=$STICK_ROOT
        say "stick: $STICK_KIND"
    fi
    find "$stick" -mindepth 1 -delete
    INSTALLER_LOG=$row_dir/installer.log
}

# on_stick_release DIR: the release in DIR and the user's files on the stick.
on_stick_release() {
    cp -a "$1/." "$stick/"
    cp -a "$case_dir/user-files/." "$stick/"
    sync
}

# on_stick_old: an old installation and the user's files.
on_stick_old() {
    scripts/demo-release.sh old-installation "$stick"
    sync
}

run_installer() {
    start_installer "$row_dir" "$settings"
    wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
}

# install_through: Install clicked once the window is ready, until "Installer ready.".
install_through() {
    run_installer
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got ready to install"
    press_button
    wait_until 180 stage_reached "$installed / Start TAVO Studio" || failure "the installation did not end with \"$installed\""
    stop_process "$INSTALLER_PID"
}

user_files_kept() {
    local file
    for file in "${STICK_USER_FILES[@]}"; do
        cmp -s "$case_dir/user-files/$file" "$stick/$file" || return 1
    done
}

# holds_release DIR: once the user's files and the release record are set aside, the
# stick holds exactly the release in DIR; the record is the latest.json installed from.
holds_release() {
    local after=$row_dir/after file
    rm -rf "$after"
    cp -a "$stick" "$after"
    for file in "${STICK_USER_FILES[@]}"; do
        rm -f "$after/$file"
    done
    rmdir "$after/Songs" 2>/dev/null || true
    same_document "$after/.tavo-release.json" "$www/download/latest.json" || return 1
    rm -f "$after/.tavo-release.json"
    diff -r "$1" "$after" >"$row_dir/differences.txt"
}

check_installed() {
    check "the user's files are as they were" user_files_kept
    check "the stick holds exactly release $2 and its signed document (diff -r)" holds_release "$1"
    sed 's/^/    /' "$row_dir/differences.txt" 2>/dev/null | head -n 20
}

# none_missed PATTERN: every request of the row for PATTERN was answered from the cache.
none_missed() {
    local lines
    lines=$(edge_lines "$1")
    [ -n "$lines" ] && ! grep -qv ' TCP_\(MEM_\)\?HIT ' <<<"$lines"
}
# only_ranges PATTERN: the installer asked for PATTERN by ranges only.
only_ranges() {
    local lines
    lines=$(edge_lines "$1")
    [ -n "$lines" ] && ! grep -q ' range=- ' <<<"$lines"
}
# origin_got_misses PATTERN: the origin was asked for exactly the ranges of PATTERN the edge
# missed (the others came from the whole package it was fetching meanwhile: TCP_CF_HIT), and
# once for the whole package, by the edge's background fetch.
origin_got_misses() {
    local missed sent
    missed=$(edge_lines "$1" | grep ' TCP_MISS ' | grep -o ' range=bytes=[0-9-]*' | sed 's/ range=//' | sort)
    sent=$(origin_lines "$1" | grep -o ' range="bytes=[0-9-]*"' | sed 's/ range="//; s/"//' | sort)
    [ -n "$missed" ] && [ "$missed" = "$sent" ] &&
        [ "$(origin_lines "$1" | grep -c ' range="-"' || true)" = 1 ] &&
        [ "$(edge_internal_lines "$1" | count)" = 1 ]
}
# background_fetch_done VERSION: the origin has sent the whole package (to the edge's
# background fetch, or to a whole download through it), so the edge has it.
background_fetch_done() {
    origin_lines "$(package_of "$1")" |
        grep -q "\" 200 $(stat -c %s "$www/download/duno/DUNO_$1.zip") range=\"-\""
}
fetched_files() {
    grep -o "fetching [0-9]* files, [0-9]* bytes of the package" "$INSTALLER_LOG" | head -n 1
}

# ---- A: the whole installation

say "== edge: release $version_a published, the origin and the edge started"
publish_sample "$case_dir" "$version_a" "$payload_kib"
mv "$case_dir/release" "$case_dir/release-a"
release_a=$case_dir/release-a
start_origin 0
start_edge "$HOST_PORT"
start_xvfb
cp "$www/download/latest.json" "$case_dir/latest-a.json"
package_a=$(package_of "$version_a")

for temperature in cold warm; do
    say "== edge: a whole installation, $temperature edge"
    new_row "whole-$temperature"
    [ "$temperature" = cold ] && host/edge/edge.sh clear "$edge_dir"
    on_stick_old
    [ -d "$case_dir/user-files" ] || keep_user_files "$stick"
    mark_logs
    install_through
    [ "$temperature" = cold ] && wait_until 30 background_fetch_done "$version_a"
    flush_edge_log
    check_installed "$release_a" "$version_a"
    check "the installer fetched the whole package" test -s "$row_dir/tmp/temp.zip"
    cost "$version_a"
    if [ "$temperature" = cold ]; then
        # The installer asks for the package's directory alone first, a cold range: the
        # origin answers it, and the whole package once, which the installer's GET shares.
        check "the origin sent the package once, whole, and at most the directory's range besides" \
            whole_once_and_the_directory "$package_a"
        check "and its manifest once" test "$(origin_lines "$(manifest_of "$version_a")" | count)" = 1
    else
        check "the edge answered the package from its cache" none_missed "$package_a"
        check "and the manifest" none_missed "$(manifest_of "$version_a")"
        check "the origin was not asked for either" \
            test "$(origin_lines "/download/duno/" | count)" = 0
        check "latest.json was revalidated at the origin (304)" \
            has_line "$(origin_lines /download/latest.json)" '" 304 '
    fi
done

# ---- B: an update by ranges, published while the edge holds A's latest.json

say "== edge: release $version_b published without a purge; the edge holds $version_a's latest.json"
update_release "$release_a" "$case_dir/b" "$version_b" $((payload_kib * 1024 / 4))
release_b=$case_dir/b/release
python3 host/publish.py --key "$SIGNING_KEY" "$release_b" "$version_b" "$www" >/dev/null
cp "$www/download/latest.json" "$case_dir/latest-b.json"
package_b=$(package_of "$version_b")
engine=Windows/TavoEngine.dll

for temperature in cold warm; do
    say "== edge: an update by ranges, $temperature edge"
    new_row "update-$temperature"
    on_stick_release "$release_a"
    engine_time=$(stat -c %Y "$stick/$engine")
    mark_logs
    install_through
    [ "$temperature" = cold ] && wait_until 60 background_fetch_done "$version_b"
    flush_edge_log
    check_installed "$release_b" "$version_b"
    check "the installer took release $version_b though the edge had held $version_a's latest.json" \
        test "$(edge_lines "$(manifest_of "$version_b")" | count)" = 1
    check "it fetched some files by ranges ($(fetched_files))" test -n "$(fetched_files)"
    check "it asked the edge for ranges of the package only" only_ranges "$package_b"
    check "the engine, the same in both releases, was not written again" \
        test "$(stat -c %Y "$stick/$engine")" = "$engine_time"
    cost "$version_b"
    if [ "$temperature" = cold ]; then
        check "the origin got the ranges the edge missed, and the whole package once for its cache" \
            origin_got_misses "$package_b"
    else
        check "the edge answered every range from its cache" none_missed "$package_b"
        check "the origin was not asked for the package" test "$(origin_lines "$package_b" | count)" = 0
    fi
done

# ---- B again: a mend of one damaged file

damaged=Windows/Qt6Gui.dll
read -r damaged_first damaged_last directory_first directory_last < <(python3 -c '
import json, sys
manifest = json.load(open(sys.argv[1]))
for entry in manifest["entries"]:
    if entry["path"] == sys.argv[2]:
        print(entry["offset"], entry["offset"] + entry["length"] - 1,
              manifest["directory"]["offset"], manifest["package"]["size"] - 1)' \
    "$www/download/duno/DUNO_$version_b.manifest.json" "$damaged")
for temperature in cold warm; do
    say "== edge: a mend of $damaged, $temperature edge"
    new_row "mend-$temperature"
    [ "$temperature" = cold ] && host/edge/edge.sh clear "$edge_dir"
    on_stick_release "$release_b"
    printf 'damaged' | dd of="$stick/$damaged" bs=1 seek=100 conv=notrunc status=none
    sync
    mark_logs
    install_through
    [ "$temperature" = cold ] && wait_until 60 background_fetch_done "$version_b"
    flush_edge_log
    check_installed "$release_b" "$version_b"
    check "it fetched one file ($(fetched_files))" has_line "$(fetched_files)" '^fetching 1 files'
    # The directory first, so that the stick is set aside before the entry comes.
    check "the first range it asked for is the package's directory ($directory_first-$directory_last)" \
        has_line "$(edge_lines "$package_b" | head -n 1)" " range=bytes=$directory_first-$directory_last "
    check "the second range it asked for is $damaged's entry ($damaged_first-$damaged_last)" \
        has_line "$(edge_lines "$package_b" | sed -n 2p)" " range=bytes=$damaged_first-$damaged_last "
    check "it asked for ranges only" only_ranges "$package_b"
    cost "$version_b"
    if [ "$temperature" = cold ]; then
        check "the origin got the ranges the edge missed, and the whole package once for its cache" \
            origin_got_misses "$package_b"
    else
        check "the edge answered every range from its cache" none_missed "$package_b"
        check "the origin was not asked for the package" test "$(origin_lines "$package_b" | count)" = 0
    fi
done

# ---- resume after a dropped connection

package_b_size=$(stat -c %s "$www/download/duno/DUNO_$version_b.zip")
# received_part: the installer's partial package holds a quarter or more, not all of it.
received_part() {
    local size
    size=$(stat -c %s "$row_dir/tmp/temp.zip" 2>/dev/null) || return 1
    [ "$size" -ge $((package_b_size / 4)) ] && [ "$size" -lt "$package_b_size" ]
}
resumed_range() {
    grep -Eo "download: .* after byte [0-9]+; attempt 1 in" "$INSTALLER_LOG" | grep -Eo "byte [0-9]+" | cut -d' ' -f2
}
# resume_row TEMPERATURE CUT: a whole installation, CUT run once a quarter of the package is
# in, then the checks.
resume_row() {
    local temperature=$1 cut=$2
    say "== edge: a download cut mid-package, $temperature edge"
    new_row "resume-$temperature"
    on_stick_old
    mark_logs
    run_installer
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got ready to install"
    press_button
    wait_until 60 received_part || failure "the download was never seen a quarter done"
    say "  cut with $(stat -c %s "$row_dir/tmp/temp.zip") of $package_b_size bytes in"
    "$cut"
    wait_until 180 stage_reached "$installed / Start TAVO Studio" || failure "the installation did not end with \"$installed\""
    stop_process "$INSTALLER_PID"
    resumed_at=$(resumed_range)
    [ "$temperature" = cold ] && wait_until 60 background_fetch_done "$version_b"
    flush_edge_log
    check_installed "$release_b" "$version_b"
    check "the installer lost the connection and asked again${resumed_at:+ after byte $resumed_at}" test -n "$resumed_at"
    check "it asked the edge for the rest only (bytes=$resumed_at-, If-Range)" \
        has_line "$(edge_lines "$package_b")" " range=bytes=$resumed_at- if-range=\"[^ ]+\" "
    check "the package it put together is the published one" \
        cmp -s "$row_dir/tmp/temp.zip" "$www/download/duno/DUNO_$version_b.zip"
    cost "$version_b"
}

# Cold: the edge fills from a slow origin and is restarted mid-package, its half-filled
# object lost.
restart_edge() {
    host/edge/edge.sh stop "$edge_dir"
    start_edge "$HOST_PORT"
}
host/edge/origin.sh stop "$origin_dir"
start_origin 4m
host/edge/edge.sh clear "$edge_dir"
resume_row cold restart_edge
check "the origin sent the rest by a range (bytes=$resumed_at-)" \
    has_line "$(origin_lines "$package_b")" "range=\"bytes=$resumed_at-\""
host/edge/origin.sh stop "$origin_dir"
start_origin 0

# Warm: the package is in the cache; a relay on the installer's port, in front of the edge,
# slows the way back and cuts the connection.
edge_port=$(host/local-nginx.sh free-port)
# The edge writes its cache's directory out every second; a stop keeps what it wrote.
sleep 3
host/edge/edge.sh stop "$edge_dir"
start_edge "$edge_port" "127.0.0.1:$HOST_PORT"
python3 scripts/cut-relay.py "$HOST_PORT" "$edge_port" 4000000 >"$case_dir/relay.log" 2>&1 &
relay_pid=$!
on_cleanup stop_process "$relay_pid"
wait_until 10 grep -q "^relaying" "$case_dir/relay.log" || failure "the relay did not start"
cut_relay() {
    kill -USR1 "$relay_pid"
}
resume_row warm cut_relay
check "the relay cut the installer's connection" grep -q "^cut [1-9]" "$case_dir/relay.log"
check "the edge answered the rest from its cache" \
    has_line "$(edge_lines "$package_b")" " range=bytes=$resumed_at- .* TCP_(MEM_)?HIT "
check "the origin was not asked for the package" test "$(origin_lines "$package_b" | count)" = 0
stop_process "$relay_pid"
host/edge/edge.sh stop "$edge_dir"
start_edge "$HOST_PORT"

# ---- a new release published while the edge holds the previous latest.json

# publish_row VERSION FROM_DIR FROM_VERSION PURGE: the stick holds FROM; the edge has just
# served FROM_VERSION's latest.json; VERSION published, with the purge or without.
publish_row() {
    local version=$1 from=$2 from_version=$3 purge=$4 dir=$case_dir/release-$1 output
    say "== edge: release $version published $purge the purge, the edge holding $from_version's latest.json"
    new_row "publish-$version"
    on_stick_release "$from"
    curl -s --cacert "$state/certs/ca.pem" -o "$row_dir/served-before.json" "$edge_url/download/latest.json"
    check "the edge serves $from_version's latest.json" same_document "$row_dir/served-before.json" "$www/download/latest.json"
    update_release "$from" "$dir" "$version" $((payload_kib * 1024 / 8))
    local options=(--check-url "$edge_url/" --ca-file "$state/certs/ca.pem")
    [ "$purge" = with ] && options+=(--purge-cmd "host/edge/edge.sh purge $edge_dir {url}")
    mark_logs
    output=$(python3 host/publish.py --key "$SIGNING_KEY" "${options[@]}" "$dir/release" "$version" "$www" 2>&1) ||
        failure "publish.py failed: $output"
    printf '%s\n' "$output" | sed 's/^/  /'
    cp "$www/download/latest.json" "$case_dir/latest-$version.json"
    if [ "$purge" = with ]; then
        check "the purge dropped latest.json from the edge" grep -q "edge: purged /download/latest.json" <<<"$output"
    fi
    # publish.py's check asked the edge for a range of each file; the edge's background
    # fetch then fills its cache with the package.
    wait_until 60 background_fetch_done "$version" || failure "the edge never fetched the new package whole"
    say "  publish.py's check through the edge cost the origin $(origin_bytes "$(package_of "$version")") bytes of the package"
    mark_logs
    install_through
    flush_edge_log
    check_installed "$dir/release" "$version"
    check "the installer took $version's manifest" \
        test "$(edge_lines "$(manifest_of "$version")" | count)" = 1
    if [ "$purge" = with ]; then
        check "the edge fetched latest.json anew (purged: a miss)" \
            has_line "$(edge_lines /download/latest.json | head -n 1)" ' TCP_MISS '
    else
        check "the edge revalidated its latest.json and got the new one" \
            has_line "$(edge_lines /download/latest.json | head -n 1)" ' TCP_REFRESH_MISS .* origin=200 '
    fi
    check "publish.py's check through the edge left the package in its cache" \
        none_missed "$(package_of "$version")"
    cost "$version"
}
publish_row "$version_c" "$release_b" "$version_b" with
publish_row "$version_d" "$case_dir/release-$version_c/release" "$version_c" without
release_d=$case_dir/release-$version_d/release

# ---- a stale edge: an older signed latest.json than this computer has seen

say "== edge: serving $version_c's latest.json after this computer saw $version_d's"
new_row stale
on_stick_old
cp -a "$stick" "$row_dir/before"
# The edge gets the older document at its next revalidation, as an edge does that still
# holds it, or whose parent does.
cp "$case_dir/latest-$version_c.json" "$www/download/latest.json.tmp"
mv "$www/download/latest.json.tmp" "$www/download/latest.json"
mark_logs
run_installer
stale_shown() {
    tr -d '\r' <"$INSTALLER_LOG" | grep -A2 -xF "stage: The host offers $version_c, older than" |
        tr '\n' '|' | grep -qF "|the $version_d it offered before. Nothing was changed.|Please try again later. / Install|"
}
wait_until 30 stale_shown || failure "the window did not say the host offers an older version"
screenshot "$INSTALLER_WINDOW" "$row_dir/window.png" || true
press_button
sleep 2
stop_process "$INSTALLER_PID"
flush_edge_log
check "the window says $version_c is older than the $version_d offered before, and to try again later" stale_shown
check "it was the signed older document, not an error" lacks_line "$(tr -d '\r' <"$INSTALLER_LOG")" '^stage: Error'
check "Install started no download" lacks_line "$(tr -d '\r' <"$INSTALLER_LOG")" '^stage: Downloading'
check "the edge was asked for latest.json only" \
    test "$(edge_lines "/download/duno/" | count)" = 0 -a "$(edge_lines /download/latest.json | count)" -ge 1
check "the origin was asked for latest.json only" test "$(origin_lines "/download/duno/" | count)" = 0
check "the stick is as it was (diff -r)" diff -r "$row_dir/before" "$stick"

say "== edge: caught up with $version_d's latest.json again"
cp "$case_dir/latest-$version_d.json" "$www/download/latest.json.tmp"
mv "$www/download/latest.json.tmp" "$www/download/latest.json"
row_dir=$case_dir/stale-caught-up
mkdir -p "$row_dir/tmp"
install_through
check_installed "$release_d" "$version_d"
finish
