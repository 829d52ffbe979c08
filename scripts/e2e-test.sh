#!/usr/bin/env bash
# End-to-end: the real installer program, built against a download host on loopback,
# real nginx serving a published release, a real file system mounted from an image file
# as the stick, and the clicks a user makes, on a virtual display. Then the stick must
# hold exactly the release plus the user's own files, and the installed program must
# have run from its folder. The host then switched back to the older signed document must
# be refused, the stick untouched. A second stick, too small for the release, must keep
# its old installation and get a plain message.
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
finish
