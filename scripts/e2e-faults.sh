#!/usr/bin/env bash
# End-to-end on sticks that lie, and hosts that fail: the real installer program on a
# virtual display, nginx serving a published release, and as the stick a faulty one of our own
# (tests/devices/faultystick through scripts/faulty-stick.sh), every read and write passing
# through it. Each row starts from a fresh stick holding an old installation and the user's
# files, and clicks Install:
#   lose        the stick keeps less than the release needs and drops the rest, saying
#               nothing: the installer must not say "Installer ready.", must say the stick
#               did not keep what was written, and must leave the old installation and the
#               user's files as they were;
#   wrap        the same, but what is past the capacity lands on earlier blocks: the
#               installer must not say "Installer ready." and must say so;
#   fail-after  the stick refuses every write half-way through the extraction (and in the
#               harsher row every other change too): not "Installer ready.", and the old
#               installation as it was, at once or, where the stick refused even the undo
#               ("stopped accepting writes"), after the next start with the stick healthy;
#   slow        a healthy but slow stick: "Installer ready.", and the stick holds exactly the
#               release and the user's files.
#   update      the stick holds the release and the user's files, and an update changes a
#               few of its files: killed, or the stick pulled, while those are written, the
#               next start puts the release before back; the update then ends with exactly
#               the new release, its unchanged files not written again, fetched by ranges.
# Then the host fails in the middle of a first installation, on a healthy stick with an old
# installation and the user's files, the package served slowly through a relay
# (scripts/host-relay.py): the host gone at 30% and at 90% of the package, a package whose
# last entry differs from its signed bytes, Cancel clicked and the window closed during the
# download: the old installation exactly as it was, and the window saying it was kept or
# what failed; and a host silent for longer than the installer waits, then going on:
# "Installer ready." and exactly the release.
#
# Usage: scripts/e2e-faults.sh [BUILD_DIR]   (default build/e2e; the installer e2e-test.sh
#        builds there is reused)
#        FAULTS_RELEASE_KIB=N   the release's largest file (default 16384)
# Where no faulty stick can be mounted here it says why and skips (exit 0).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/e2e}
mkdir -p "$build"
build=$(cd "$build" && pwd)
# The port and certificates e2e-test.sh keeps, so the installer it built needs no rebuild.
state=$build/e2e-state
case_dir=$build/e2e-faults
version=6.0.52
label=TAVOFAULTS
payload_kib=${FAULTS_RELEASE_KIB:-16384}
installed="Installer ready."
not_kept="did not keep what was written"
writes_refused="stopped accepting writes"

for tool in nginx openssl xdotool Xvfb import python3 cmake ninja diff mknod mountpoint; do
    command -v "$tool" >/dev/null || { say "e2e-faults: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

install_cleanup_traps
mkdir -p "$state"
# What a run killed hard left mounted.
unmount_faulty_sticks_under "$case_dir"
fresh_case "$case_dir"

say "== faulty sticks: building the installer against the loopback host, and the faulty stick"
build_for_loopback "$state" "$build"
if cmake --build "$build" --target faultystick >"$build/faultystick.build.log" 2>&1; then
    FAULTYSTICK_PROGRAM=$build/tests/devices/faultystick
fi
if problem=$(faulty_stick_problem); then
    skip "no faulty stick can be presented on this machine: $problem"
fi
if other=$(other_tavo_volume); then
    skip "another TAVO volume is mounted, $other; the installer could pick it instead"
fi

publish_sample "$case_dir" "$version" "$payload_kib"
release_bytes=$(du -sb "$case_dir/release" | cut -f1)
serve_case "$case_dir" "$state" 0
start_xvfb
say "release $version: $release_bytes bytes"

# ---- one row

row_dir=
row_log_start=0

# start_row NAME: the row's folder, and the old installation and the user's files on the
# stick the caller presented there (kept as ROW_DIR/before).
start_row() {
    row_dir=$case_dir/$1
    mkdir -p "$row_dir/tmp"
    scripts/demo-release.sh old-installation "$STICK_ROOT"
    keep_user_files "$STICK_ROOT"
    cp -a "$STICK_ROOT" "$row_dir/before"
    say "stick: $STICK_KIND"
}

# faulty_row NAME [FAULTYSTICK OPTIONS...]: a fresh faulty stick with those faults.
faulty_row() {
    local name=$1
    shift
    present_faulty_stick "$case_dir/$name" "$label" "$@" ||
        failure "the faulty stick could not be presented: $STICK_PROBLEM"
    start_row "$name"
}

# run_installer: the installer started on the row's stick, until "Ready to install.".
run_installer() {
    start_installer "$row_dir" "XDG_CONFIG_HOME=$row_dir/config"
    wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got ready to install"
}

# click_install: Install clicked; waits until the installation has ended and sets
# END_STATUS to its last status (lines joined by " | "), empty when it did not end.
click_install() {
    begin_install
    await_install_end
}

begin_install() {
    row_log_start=$(($(wc -l <"$INSTALLER_LOG") + 1))
    press_button
}

install_or_installer_ended() {
    install_ended || installer_ended
}

await_install_end() {
    END_STATUS=
    if wait_until 180 install_or_installer_ended && install_ended; then
        END_STATUS=$(end_of_install)
        END_STATUS=${END_STATUS% / *}
        say "  the installation ended: \"$END_STATUS\""
    elif installer_ended; then
        say "  the installer ended while its installation ran; it last showed \"$(stages_since "$row_log_start" | tail -n 1)\""
    else
        say "  the installation did not end within three minutes; it shows \"$(stages_since "$row_log_start" | tail -n 1)\""
        screenshot "$INSTALLER_WINDOW" "$row_dir/stuck.png" 2>/dev/null || true
    fi
    stop_process "$INSTALLER_PID"
    mv "$INSTALLER_LOG" "$row_dir/installer-install.log"
    INSTALLER_LOG=$row_dir/installer-install.log
    say "  the stick's device: $(faulty_stick_stat bytes_written) bytes written, $(faulty_stick_stat bytes_read) read," \
        "$(faulty_stick_stat writes_refused) writes refused"
}

ended() {
    [ -n "$END_STATUS" ]
}

never_said_installed() {
    ! stages_since "$row_log_start" | grep -qF -x -e "$installed / Start TAVO Studio" -e "$installed / Install"
}

status_says() {
    [[ $END_STATUS == *"$1"* ]]
}

# users_files_kept STICK: each of the user's files as it was.
users_files_kept() {
    local file
    for file in "${STICK_USER_FILES[@]}"; do
        cmp -s "$case_dir/user-files/$file" "$1/$file" || return 1
    done
}

as_before() {
    diff -r "$row_dir/before" "$STICK_ROOT" >"$row_dir/differences.txt"
}

show_differences() {
    sed 's/^/    /' "$row_dir/differences.txt" | head -n 10
}

# The capacities: the old installation and the start of the release fit, its end does not.
block=4096
capacity=$((release_bytes * 3 / 4 / block * block))
fail_after=$((release_bytes / 2))

say "== faulty sticks: lose (keeps $capacity bytes, drops what is written past them)"
faulty_row lose --capacity "$capacity" --lose
run_installer
click_install
check "the installation ended" ended
check "it never said \"$installed\"" never_said_installed
check "it says the stick $not_kept" status_says "$not_kept"
check "the old installation is as it was (diff -r)" as_before
show_differences
check "the user's files are as they were" users_files_kept "$STICK_ROOT"
withdraw_stick

say "== faulty sticks: wrap (keeps $capacity bytes, writes past them over earlier blocks)"
faulty_row wrap --capacity "$capacity" --wrap
run_installer
click_install
check "the installation ended" ended
# What is past the capacity may have landed on the old installation itself.
check "it never said \"$installed\"" never_said_installed
check "it says the stick $not_kept" status_says "$not_kept"
withdraw_stick

# fail_after_row NAME [FAULTYSTICK OPTIONS...]: the old installation written onto a healthy
# stick, which then refuses writes after half the release.
fail_after_row() {
    local name=$1
    shift
    present_faulty_stick "$case_dir/$name" "$label" || failure "the stick could not be presented: $STICK_PROBLEM"
    start_row "$name"
    withdraw_stick
    present_faulty_stick "$case_dir/$name" "$label" --fail-after "$fail_after" "$@" ||
        failure "the faulty stick could not be presented: $STICK_PROBLEM"
    say "stick: $STICK_KIND"
    run_installer
    click_install
    check "the installation ended" ended
    check "it never said \"$installed\"" never_said_installed
    if ! as_before; then
        say "  the old installation is not back:"
        show_differences
        # Then the stick must have refused even the undo, and the window must say so.
        check "it says the stick $writes_refused" status_says "$writes_refused"
        withdraw_stick
        present_faulty_stick "$case_dir/$name" "$label" || failure "the stick could not be presented again: $STICK_PROBLEM"
        say "  mounted again without the fault; the next start must put the old installation back"
        start_installer "$row_dir" "XDG_CONFIG_HOME=$row_dir/config"
        wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
        wait_until 60 stage_reached "Ready to install. / Install" ||
            failure "the installer was not ready on the stick accepting writes again"
        stop_process "$INSTALLER_PID"
        check "the next start found the interrupted installation" \
            grep -q "an interrupted installation found on" "$INSTALLER_LOG"
    fi
    check "the old installation is as it was (diff -r)" as_before
    show_differences
    check "the user's files are as they were" users_files_kept "$STICK_ROOT"
    check "no journal is left" test ! -e "$STICK_ROOT/.tavo-install.json"
    check "no holding folder is left" test ! -e "$STICK_ROOT/.tavo-previous"
    withdraw_stick
}

say "== faulty sticks: fail-after (refuses every write after $fail_after bytes)"
fail_after_row fail-after
say "== faulty sticks: fail-after, every other change refused too"
fail_after_row fail-after-changes --fail-metadata

say "== faulty sticks: slow (4 MB/s writing, 12 MB/s reading)"
faulty_row slow --write-rate 4000000 --read-rate 12000000
run_installer
click_install
check "it said \"$installed\"" test "$END_STATUS" = "$installed"
check "no journal is left" test ! -e "$STICK_ROOT/.tavo-install.json"
check "no holding folder is left" test ! -e "$STICK_ROOT/.tavo-previous"
check_installed_release "$STICK_ROOT" "the slow stick"
withdraw_stick

# ---- an update that changes some of the release's files: only those are fetched and
# written, and a kill or a pulled stick while they are written leaves the release before.
update_version=6.0.53
update_dir=$case_dir/update-release
update_kib=$((payload_kib * 3 / 8))
sounds=Windows/TavoSounds.pak
engine=Windows/TavoEngine.dll
# The engine and most files stay; a new sound bank, a changed text, a file gone.
update_release "$case_dir/release" "$update_dir" "$update_version" "$((update_kib * 1024))"
rm "$update_dir/release/Windows/Click.WAV"
python3 "$root/host/publish.py" --key "$SIGNING_KEY" "$update_dir/release" "$update_version" "$update_dir/www" >/dev/null
host/local-nginx.sh stop "$case_dir/nginx"
serve_case "$update_dir" "$state" 0
sounds_size=$(stat -c %s "$update_dir/release/$sounds")

# update_row NAME kill|pull: the release before and the user's files on a slow stick, the
# update begun, and the installer killed or the stick pulled while the sound bank is
# half-written; then the stick as it was after the next start, and the update after that.
update_row() {
    local name=$1 how=$2 file engine_time
    row_dir=$case_dir/$name
    mkdir -p "$row_dir/tmp"
    local rates=(--write-rate 2000000 --read-rate 12000000)
    present_faulty_stick "$row_dir" "$label" "${rates[@]}" ||
        failure "the faulty stick could not be presented: $STICK_PROBLEM"
    cp -a "$case_dir/release/." "$STICK_ROOT/"
    for file in "${STICK_USER_FILES[@]}"; do
        mkdir -p "$STICK_ROOT/$(dirname "$file")"
        cp "$case_dir/user-files/$file" "$STICK_ROOT/$file"
    done
    cp -a "$STICK_ROOT" "$row_dir/before"
    engine_time=$(stat -c %Y "$STICK_ROOT/$engine")
    run_installer
    row_log_start=$(($(wc -l <"$INSTALLER_LOG") + 1))
    press_button
    wait_until 120 stage_reached "Installing... / Cancel" || failure "the update did not reach the extraction"
    wait_until 60 half_written "$STICK_ROOT" "$sounds" "$sounds_size" ||
        failure "$sounds was never seen half-written; the update's writing was too quick to catch"
    check "the update fetched ranges of the package only" \
        grep -q "fetching [0-9]* files, [0-9]* bytes of the package" "$INSTALLER_LOG"
    if [ "$how" = kill ]; then
        kill -KILL "$INSTALLER_PID"
        await_installer_end 10 || failure "the installer still runs after kill -KILL"
        say "  killed with $PENDING_SIZE of the $sounds_size bytes of $sounds written"
    else
        # The stick's own program ends at once: every access to it fails from then on.
        kill -KILL "$STICK_PID"
        wait "$STICK_PID" 2>/dev/null || true
        say "  pulled with $PENDING_SIZE of the $sounds_size bytes of $sounds written"
        wait_until 60 eval 'tr -d "\r" <"$INSTALLER_LOG" | grep -Eq "^stage: (Installer error|The TAVO stick .* stopped accepting writes)"' ||
            failure "the installer reported no error once the stick was pulled"
        stop_process "$INSTALLER_PID"
        umount "$STICK_ROOT" 2>/dev/null || umount -l "$STICK_ROOT" 2>/dev/null || true
    fi
    mv "$INSTALLER_LOG" "$row_dir/installer-interrupted.log"
    withdraw_stick
    present_faulty_stick "$row_dir" "$label" "${rates[@]}" ||
        failure "the stick could not be presented again: $STICK_PROBLEM"
    check "the stick holds the journal, state extracting" test "$(journal_state "$STICK_ROOT")" = extracting
    run_installer
    check "the next start found the interrupted installation" \
        grep -q "an interrupted installation found on" "$INSTALLER_LOG"
    check "the stick is exactly the release before and the user's files (diff -r)" as_before
    show_differences
    click_install
    check "the update said \"$installed\"" test "$END_STATUS" = "$installed"
    check "no journal is left" test ! -e "$STICK_ROOT/.tavo-install.json"
    check "no holding folder is left" test ! -e "$STICK_ROOT/.tavo-previous"
    check "the engine, the same in both releases, was not written again" \
        test "$(stat -c %Y "$STICK_ROOT/$engine")" = "$engine_time"
    check "the user's files are as they were" users_files_kept "$STICK_ROOT"
    cp -a "$STICK_ROOT" "$row_dir/after"
    for file in "${STICK_USER_FILES[@]}"; do
        rm -f "$row_dir/after/$file"
    done
    rmdir "$row_dir/after/Songs"
    rm -f "$row_dir/after/.tavo-release.json"
    check "the stick holds exactly the update (diff -r)" diff -r "$update_dir/release" "$row_dir/after"
    withdraw_stick
}

say "== faulty sticks: an update of some files, killed while it writes them"
update_row update-killed kill
say "== faulty sticks: an update of some files, the stick pulled while it writes them"
update_row update-pulled pull
update_requests=$(package_requests "$update_dir/nginx" "$update_version")
update_ranges=$(package_requests "$update_dir/nginx" "$update_version" 206)
say "the host answered $update_ranges of $update_requests requests for the update's package with a range"
check "the host answered every request for the update's package with a range" \
    test "$update_requests" -gt 0 -a "$update_ranges" = "$update_requests"

# ---- the host failing in the middle of a first installation: the release's signed list
# of files, the old installation and the user's files on a healthy stick, and the package
# served slowly through scripts/host-relay.py, which cuts the host off, stalls it or only
# marks the moment once a share of the package has gone. Whether the failure comes before
# the stick is touched or while the package is being written onto it, the old installation
# must stay exactly as it was and the window must say it was kept, or what failed.
host/local-nginx.sh stop "$update_dir/nginx"
host_www=$case_dir/www
host_size=$(stat -c %s "$host_www/download/duno/DUNO_$version.zip")
host_rate=2m
kept="The previous installation was kept."
# The release's package with its last entry's bytes other than the signed ones.
changed_www=$case_dir/changed-www
cp -a "$host_www" "$changed_www"
changed_entry=$(change_last_entry "$changed_www/download/duno/DUNO_$version.zip")
say "the changed package: $changed_entry differs from its signed bytes, the package's size is the same"
# The same with the package's directory as signed: the installer writes the package as it
# arrives, and the entry's bytes tell only once they are being written.
changed_data_www=$case_dir/changed-data-www
cp -a "$host_www" "$changed_data_www"
changed_entry=$(change_last_entry "$changed_data_www/download/duno/DUNO_$version.zip" local)
say "the package changed inside: $changed_entry differs from its signed bytes, its directory is the signed one"
# Longer than the 30 s of silence after which the installer gives a reply up.
RELAY_STALL_SECONDS=40

# host_row NAME WWW EVENT PERCENT ACTION: Install on a fresh healthy stick with the old
# installation, the package served from WWW, the relay doing EVENT once PERCENT of it has
# gone; ACTION cancel or close: then Cancel clicked or the window closed, its exit status
# in CLOSE_STATUS.
host_row() {
    local name=$1 www=$2 event=$3 percent=$4 action=$5
    faulty_row "$name"
    relay_host "$row_dir" "$state/certs" "$www" "$host_rate" "$event" "$((host_size * percent / 100))" ||
        failure "the host could not be started behind the relay"
    run_installer
    begin_install
    CLOSE_STATUS=
    if [ "$action" != - ]; then
        wait_until 120 relay_did "$row_dir" "$event" || failure "the download never reached $percent% of the package"
    fi
    case $action in
        cancel)
            press_button
            ;;
        close)
            close_window "$INSTALLER_WINDOW" || failure "the window could not be sent the close"
            await_installer_end 120 || true
            CLOSE_STATUS=$INSTALLER_STATUS
            ;;
    esac
    await_install_end
    stop_relay_host "$row_dir"
}

# The window's end: "kept" that the old installation was kept, else the whole text.
says_end() {
    if [ "$1" = kept ]; then status_says "$kept"; else test "$END_STATUS" = "$1"; fi
}

package_not_all_sent() {
    test "$(package_bytes_sent "$row_dir/nginx" "$version")" -lt "$host_size"
}

# name | served from | the relay's event | at % of the package | then | what the window
# says: "kept" where the package was being written onto the stick, whose old installation
# was put back; a directory other than the signed one is refused before the stick changes
host_rows=(
    "host-gone-30|$host_www|cut|30|-|kept"
    "host-gone-90|$host_www|cut|90|-|kept"
    "changed-last-entry|$changed_www|mark|50|-|Installer error"
    "changed-entry-inside|$changed_data_www|mark|50|-|kept"
    "cancel|$host_www|mark|30|cancel|kept"
    "close|$host_www|mark|30|close|kept"
)
for host_case in "${host_rows[@]}"; do
    IFS='|' read -r name www event percent action text <<<"$host_case"
    say "== the host failing: $name ($event at $percent% of the $host_size bytes, then ${action/-/nothing})"
    host_row "$name" "$www" "$event" "$percent" "$action"
    check "the relay did $event at $percent% of the package" relay_did "$row_dir" "$event"
    if [ "$action" = close ]; then
        check "the closed window ended the installer by itself (status ${CLOSE_STATUS:-none: still running})" \
            test "$CLOSE_STATUS" = 0
    fi
    check "the installation ended" ended
    check "it never said \"$installed\"" never_said_installed
    check "it says \"${text/#kept/$kept}\"" says_end "$text"
    if [ "$action" != - ]; then
        check "the host had not sent the whole package ($(package_bytes_sent "$row_dir/nginx" "$version") bytes)" \
            package_not_all_sent
    fi
    check "the old installation is as it was (diff -r)" as_before
    show_differences
    check "the user's files are as they were" users_files_kept "$STICK_ROOT"
    check "no journal is left" test ! -e "$STICK_ROOT/.tavo-install.json"
    check "no holding folder is left" test ! -e "$STICK_ROOT/.tavo-previous"
    withdraw_stick
done

say "== the host failing: stall (silent for $RELAY_STALL_SECONDS s at 50% of the package, then the rest)"
host_row stall "$host_www" stall 50 -
check "the relay stalled at 50% of the package" relay_did "$row_dir" stall
check "it said \"$installed\"" test "$END_STATUS" = "$installed"
check "the download went on with a range" test "$(package_requests "$row_dir/nginx" "$version" 206)" -gt 0
check "no journal is left" test ! -e "$STICK_ROOT/.tavo-install.json"
check "no holding folder is left" test ! -e "$STICK_ROOT/.tavo-previous"
check_installed_release "$STICK_ROOT" "the stick"
withdraw_stick
finish
