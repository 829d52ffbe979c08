#!/usr/bin/env bash
# End-to-end: the real installer program, built against a download host on loopback,
# real nginx serving a published release, a real file system mounted from an image file
# as the stick, and the clicks a user makes, on a virtual display. Then the stick must
# hold exactly the release plus the user's own files, and the installed program must
# have run from its folder. The host then switched back to the older signed document must
# be refused, the stick untouched. A second stick, too small for the release, must keep
# its old installation and get a plain message. An installation killed half-way through
# its extraction, and one whose stick is cut off then and mounted again, must be undone
# by the next start, the stick exactly as it was, and the next Install must succeed.
#
# Usage: scripts/e2e-test.sh [BUILD_DIR]   (default build/e2e)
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
case_dir=$state/case
version=6.0.42
older=6.0.41
label=TAVOE2E

for tool in nginx openssl xdotool Xvfb import mkfs.vfat python3 cmake ninja diff; do
    command -v "$tool" >/dev/null || { say "e2e: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

install_cleanup_traps
mkdir -p "$state"
fresh_case "$case_dir"

say "== end-to-end: building the installer against the loopback host"
build_for_loopback "$state" "$build"
# An older release published before, whose signed document the host could serve again.
scripts/demo-release.sh release "$case_dir/older-release" "$older" 64
python3 host/publish.py --key "$SIGNING_KEY" "$case_dir/older-release" "$older" "$case_dir/www" >/dev/null
cp "$case_dir/www/download/latest.json" "$case_dir/older-latest.json"
publish_sample "$case_dir" "$version" 512
package=$case_dir/www/download/duno/DUNO_$version.zip
# Slowed so that the download lasts long enough to see the button in its Cancel state.
serve_case "$case_dir" "$state" 256k

if ! present_stick "$case_dir/stick.img" "$label" 64 "$case_dir/stick"; then
    skip "no stick can be presented on this machine: $STICK_PROBLEM"
fi
stick=$STICK_ROOT
if other=$(other_tavo_volume); then
    skip "another TAVO volume is mounted, $other; the installer could pick it instead"
fi
say "stick: $STICK_KIND, mounted at $stick"
scripts/demo-release.sh old-installation "$stick"
keep_user_files "$stick"

start_xvfb
# The highest release seen is kept in the run's own settings, not the user's.
settings=XDG_CONFIG_HOME=$state/config
start_installer "$case_dir" "$settings"

say "== end-to-end: clicking through"
wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
wait_until 30 stage_reached "Ready to install. / Install" || failure "the installer never got the version"

press_button
wait_until 15 stage_reached "Downloading... / Cancel" || failure "Install did not start the download"
wait_until 15 grep -q "written bytes:" "$INSTALLER_LOG" || failure "the package download did not start"
if access_logged "$case_dir/nginx" "/download/duno/DUNO_$version.zip"; then
    failure "the download ended before the Cancel button could be seen; the slowed host is not slow enough"
fi

wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" ||
    failure "the installation did not finish within two minutes"
marker=$stick/Windows/TavoStudio.ran
press_start "$marker"

say "== end-to-end: checks"
check "the installer exited normally (status $INSTALLER_STATUS)" test "$INSTALLER_STATUS" -eq 0
check "it took the labelled volume as the drive" grep -q "Found it!" "$INSTALLER_LOG"
check "the installer was built with this run's package key" \
    grep -qx "TAVO_PACKAGE_PUBLIC_KEY:STRING=$PACKAGE_PUBLIC_KEY" "$build/CMakeCache.txt"
# shellcheck disable=SC2016 # expanded by eval
check "the installer refused nothing" eval '! grep -q "refused:" "$INSTALLER_LOG"'
check "the downloaded package is the published one" cmp -s "$case_dir/tmp/temp.zip" "$package"
check "the installed TavoStudio.exe ran" test -s "$marker"
check "it ran in the Windows folder of the stick" \
    test "$(cat "$marker" 2>/dev/null)" = "$(cd "$stick/Windows" && pwd -P)"
check "the old program did not run" test ! -e "$stick/Windows/TavoStudio.old-ran"

say "== end-to-end: the host switched back to the older signed document"
rollback_case=$case_dir/rollback
mkdir -p "$rollback_case/tmp"
cp -a "$stick" "$rollback_case/before"
cp "$case_dir/www/download/latest.json" "$case_dir/newer-latest.json"
cp "$case_dir/older-latest.json" "$case_dir/www/download/latest.json"
start_installer "$rollback_case" "$settings"
wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
# The message takes two lines; the log shows the second with the button.
rollback_refused() {
    grep -qxF "the $version on the stick. Nothing was changed. / Install" "$INSTALLER_LOG"
}
wait_until 30 rollback_refused || failure "the older document was not refused"
# Install asks again and is refused again, before any download.
press_button
sleep 2
# No window manager here to close it; it has nothing left to do.
stop_process "$INSTALLER_PID"
check "the older document was refused naming both versions" rollback_refused
# shellcheck disable=SC2016 # expanded by eval
check "Install started no download" eval '! grep -q "^stage: Downloading" "$INSTALLER_LOG"'
check "the older package was not fetched" eval '! grep -q "DUNO_$older" "$case_dir/nginx/access.log"'
check "the stick is as it was (diff -r)" diff -r "$rollback_case/before" "$stick"
cp "$case_dir/newer-latest.json" "$case_dir/www/download/latest.json"
# What is left once the user's files and the marker are set aside is the release itself.
rm -f "$marker"
check_installed_release "$stick" "the stick"

say "== end-to-end: a stick too small for the release"
withdraw_stick
small_case=$case_dir/small
mkdir -p "$small_case/tmp"
present_stick "$small_case/stick.img" "$label" 4 "$small_case/stick" ||
    failure "the small stick could not be presented: $STICK_PROBLEM"
small=$STICK_ROOT
scripts/demo-release.sh old-installation "$small"
# The user's recordings fill it up to a little less than the release needs.
avail=$(df -B1 --output=avail "$small" | tail -n 1 | tr -d ' ')
head -c "$((avail - 256 * 1024))" /dev/zero >"$small/Songs/recording.wav"
sync
cp -a "$small" "$small_case/before"
say "small stick: $STICK_KIND, $(df -B1 --output=avail "$small" | tail -n 1 | tr -d ' ') bytes free"
start_installer "$small_case" "$settings"
wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
wait_until 30 stage_reached "Ready to install. / Install" || failure "the installer never got the version"
press_button
refused() {
    grep -q "^stage: .* needs [0-9]* MB more free space.* / Install\$" "$INSTALLER_LOG"
}
wait_until 60 refused || failure "no message that the stick needs more room"
check "the window says how much more room the stick needs" refused
check "the old installation and the user's files are all still there (diff -r)" \
    diff -r "$small_case/before" "$small"
check "nothing was extracted onto it" test ! -e "$small/Windows/TavoEngine.dll"

say "== end-to-end: killed mid-extraction and started again"
# Its window would take the clicks meant for the next one.
stop_process "$INSTALLER_PID"
withdraw_stick
# From here on the checks read the release, its document and the user's files of this case.
case_dir=$case_dir/killed
mkdir -p "$case_dir/tmp" "$case_dir/www"
newer=6.0.44
# A 256 MiB file, random so it does not shrink in the package, is long enough in the
# writing to be caught half-written.
publish_sample "$case_dir" "$newer" 262144
big=Windows/TavoEngine.dll
big_size=$(stat -c %s "$case_dir/release/$big")
# install_until_half_written STICK CASE_DIR: an old installation and the user's files on
# STICK (kept as CASE_DIR/before), then Install, until $big is half-written there.
install_until_half_written() {
    local stick=$1 dir=$2
    scripts/demo-release.sh old-installation "$stick"
    keep_user_files "$stick"
    sync
    cp -a "$stick" "$dir/before"
    start_installer "$dir" "$settings"
    wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
    wait_until 30 stage_reached "Ready to install. / Install" || failure "the installer never got the version"
    press_button
    wait_until 120 stage_reached "Installing... / Cancel" || failure "Install did not reach the extraction"
    wait_until 60 half_written "$stick" "$big" "$big_size" ||
        failure "$big was never seen half-written; the extraction was too quick to catch"
}

# The same port, unthrottled: the wait here is the extraction, not the download.
host/local-nginx.sh stop "$state/case/nginx"
serve_case "$case_dir" "$state" 0
# Its host starts its serials again; settings kept across runs would refuse them.
settings=XDG_CONFIG_HOME=$case_dir/config
present_stick "$case_dir/stick.img" "$label" 1024 "$case_dir/stick" ||
    failure "the stick could not be presented: $STICK_PROBLEM"
killed=$STICK_ROOT
install_until_half_written "$killed" "$case_dir"
kill -KILL "$INSTALLER_PID"
await_installer_end 10 || failure "the installer still runs after kill -KILL"
say "killed with $PENDING_SIZE of the $big_size bytes of $big written"
mv "$INSTALLER_LOG" "$case_dir/installer-killed.log"
check "it had set the old installation aside" \
    grep -q "the previous installation is set aside until the new one is complete" "$case_dir/installer-killed.log"
check "the kill landed mid-way: the journal is on the stick, state extracting" \
    test "$(journal_state "$killed")" = extracting
check "the old installation is in the holding folder" test -f "$killed/.tavo-previous/Windows/Qt5Core.dll"
check "$big was not in place" test ! -e "$killed/$big"

start_installer "$case_dir" "$settings"
wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear after the kill"
wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer was not ready after the kill"
check "the start found the interrupted installation" grep -q "an interrupted installation found on" "$INSTALLER_LOG"
check "the journal is gone" test ! -e "$killed/.tavo-install.json"
check "the holding folder is gone" test ! -e "$killed/.tavo-previous"
check "the stick is exactly the old installation again (diff -r)" diff -r "$case_dir/before" "$killed"
press_button
wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" ||
    failure "the installation after the kill did not finish"
stop_process "$INSTALLER_PID"
check "the package downloaded before the kill was used again" \
    grep -q "checking the package downloaded before" "$INSTALLER_LOG"
check "no journal is left" test ! -e "$killed/.tavo-install.json"
check "no holding folder is left" test ! -e "$killed/.tavo-previous"
check_installed_release "$killed" "the stick"

say "== end-to-end: the stick unmounted mid-extraction and mounted again"
withdraw_stick
unplugged_case=$case_dir/unplugged
mkdir -p "$unplugged_case/tmp"
present_stick "$unplugged_case/stick.img" "$label" 1024 "$unplugged_case/stick" ||
    failure "the stick could not be presented: $STICK_PROBLEM"
unplugged=$STICK_ROOT
# device_held DEVICE: a process still has DEVICE open.
device_held() {
    find /proc/[0-9]*/fd -lname "$1" 2>/dev/null | grep -q .
}
if [[ $STICK_KIND != *FUSE* ]]; then
    # A kernel mount with files open can only be detached lazily, and the installer would
    # go on writing to it unseen.
    say "  skipped: only a FUSE stick can be cut off under the installer's open files ($STICK_KIND)"
else
    install_until_half_written "$unplugged" "$unplugged_case"
    # Forced, a FUSE mount's connection is cut at once: every access to it fails from
    # then on, as on a pulled stick.
    if umount -f "$unplugged" 2>"$unplugged_case/umount.log"; then
        say "unmounted with $PENDING_SIZE of the $big_size bytes of $big written"
    else
        say "cut off with $PENDING_SIZE of the $big_size bytes of $big written; $(cat "$unplugged_case/umount.log")"
    fi
    # A stick that refuses even the undo keeps the old installation aside, and says so.
    installer_error() {
        tr -d '\r' <"$INSTALLER_LOG" | grep -Eq "^stage: (Installer error|The TAVO stick .* stopped accepting writes)"
    }
    wait_until 60 installer_error || failure "the installer reported no error once the stick was gone"
    check "the installer reported an error once the stick was gone" installer_error
    stop_process "$INSTALLER_PID"
    mv "$INSTALLER_LOG" "$unplugged_case/installer-unplugged.log"
    if findmnt -n "$unplugged" >/dev/null; then
        unmount_stick "$unplugged"
    fi
    check "nothing was written where the stick had been mounted" \
        test -z "$(find "$unplugged" -mindepth 1 -print -quit)"
    # The file system's process writes out what it holds as it ends; only then is the
    # image whole and can be mounted again.
    # shellcheck disable=SC2016 # expanded by eval
    wait_until 30 eval '! device_held "$STICK_DEVICE"' || failure "the stick's file system process did not end"
    mount -t exfat-fuse "$STICK_DEVICE" "$unplugged" || failure "the image could not be mounted again"
    check "the stick mounted again holds the journal, state extracting" \
        test "$(journal_state "$unplugged")" = extracting
    start_installer "$unplugged_case" "$settings"
    wait_until 30 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer was not ready on the stick mounted again"
    check "the start found the interrupted installation" grep -q "an interrupted installation found on" "$INSTALLER_LOG"
    check "the stick is exactly the old installation again (diff -r)" diff -r "$unplugged_case/before" "$unplugged"
    press_button
    wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" ||
        failure "the installation onto the stick mounted again did not finish"
    stop_process "$INSTALLER_PID"
    check "no journal is left" test ! -e "$unplugged/.tavo-install.json"
    check "no holding folder is left" test ! -e "$unplugged/.tavo-previous"
    check_installed_release "$unplugged" "the stick mounted again"
fi
finish
