#!/usr/bin/env bash
# End-to-end: the real installer program, built against a download host on loopback,
# real nginx serving a published release, a real file system mounted from an image file
# as the stick, and the clicks a user makes, on a virtual display. Then the stick must
# hold exactly the release plus the user's own files, and the installed program must
# have run from its folder.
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
label=TAVOE2E

passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        say "  ok: $what"
    else
        failed=$((failed + 1))
        say "  FAILED: $what"
    fi
}

finish() {
    say "e2e: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

skip() {
    say "e2e: skipped: $*"
    say "e2e: 0 passed, 0 failed, 1 skipped"
    exit 0
}

for tool in nginx openssl xdotool Xvfb import mkfs.vfat python3 cmake ninja diff; do
    command -v "$tool" >/dev/null || { say "e2e: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

install_cleanup_traps
mkdir -p "$state"
# A previous run that was killed hard may have left its stick mounted.
if findmnt -n "$case_dir/stick" >/dev/null 2>&1; then
    umount "$case_dir/stick" || umount -l "$case_dir/stick"
fi
rm -rf "$case_dir"
mkdir -p "$case_dir/tmp"

say "== end-to-end: building the installer against the loopback host"
"$root/host/local-nginx.sh" certs "$state/certs"
port=$(host_port "$state/port")
# A signing key pair of this run: the installer checks what publish.py signs with it.
rm -f "$state/signing.key"
public_key=$(python3 host/make-signing-key.py "$state/signing.key")
build_installer "$build" "$port" "$state/certs/ca.pem" "-DTAVO_PACKAGE_PUBLIC_KEY=$public_key"
program=$build/app/tavo-installer

scripts/demo-release.sh release "$case_dir/release" "$version" 512
mkdir -p "$case_dir/www"
python3 host/publish.py --key "$state/signing.key" "$case_dir/release" "$version" "$case_dir/www" >/dev/null
package=$case_dir/www/download/duno/DUNO_$version.zip
# Slowed so that the download lasts long enough to see the button in its Cancel state.
LOCAL_NGINX_EXTRA="limit_rate 256k;" start_host "$case_dir/nginx" "$port" "$state/certs" "$case_dir/www"

if ! present_stick "$case_dir/stick.img" "$label" 64 "$case_dir/stick"; then
    skip "no stick can be presented on this machine: $STICK_PROBLEM"
fi
stick=$STICK_ROOT
if other=$(other_tavo_volume); then
    skip "another TAVO volume is mounted, $other; the installer could pick it instead"
fi
say "stick: $STICK_KIND, mounted at $stick"
scripts/demo-release.sh old-installation "$stick"
mkdir -p "$case_dir/user-files"
user_files=("Windows/settings.ini" "Songs/first song.tavo" "OSX/Read me first.txt")
for file in "${user_files[@]}"; do
    mkdir -p "$case_dir/user-files/$(dirname "$file")"
    cp "$stick/$file" "$case_dir/user-files/$file"
done
old_only=("Windows/Qt5Core.dll" "Windows/OLDSOUND.WAV" "Windows/platforms/qminimal.dll"
    "Windows/audio/old" "Windows/translations/qt_fr.qm" "OSX/TavoLive.app/Contents/Resources/old.icns")

start_xvfb
log=$case_dir/installer.log
# The log lines are how the test follows the download; the test script turns them off.
TMPDIR=$case_dir/tmp QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="default.debug=true" "$program" >"$log" 2>&1 &
installer=$!
on_cleanup stop_process "$installer"

window=
window_shown() {
    window=$(installer_window)
    [ -n "$window" ]
}
installer_running() {
    kill -0 "$installer" 2>/dev/null
}
failure() {
    say "  FAILED: $*"
    failed=$((failed + 1))
    if [ -n "$window" ] && installer_running; then
        screenshot "$window" "$case_dir/failure.png" 2>/dev/null && say "  window at the failure: $case_dir/failure.png"
    fi
    say "  installer log (last lines):"
    tail -n 15 "$log" | sed 's/^/    /'
    finish
    exit 1
}

say "== end-to-end: clicking through"
wait_until 30 window_shown || failure "the installer window did not appear"
wait_until 30 access_logged "$case_dir/nginx" /download/latest.json || failure "the version document was never fetched"
# The reply is handled right after nginx has logged it; "Ready to install." follows.
sleep 1
installer_running || failure "the installer ended before the installation"

# Pointer on the button from here on, so hover does not change its look between states.
click_button "$window"
wait_until 15 grep -q "written bytes:" "$log" || failure "the package download did not start"
sleep 0.5
cancel_look=$(button_look "$window")
if access_logged "$case_dir/nginx" "/download/duno/DUNO_$version.zip"; then
    failure "the download ended before the Cancel button could be seen; the slowed host is not slow enough"
fi

# Done: every file of the release is on the stick and the button no longer reads Cancel,
# and it stays that way (the task may still be checking when the last file lands).
installed_look=
installed() {
    tree_installed "$case_dir/release" "$stick" || return 1
    installed_look=$(button_look "$window")
    [ "$installed_look" != "$cancel_look" ] || return 1
    sleep 1
    [ "$(button_look "$window")" = "$installed_look" ]
}
wait_until 120 installed || failure "the installation did not finish within two minutes"
click_button "$window"
wait_until 20 eval '! installer_running' || failure "the installer did not end after Start TAVO Studio"
wait "$installer" && status=0 || status=$?
marker=$stick/Windows/TavoStudio.ran
wait_until 10 test -s "$marker" || true

say "== end-to-end: checks"
check "the installer exited normally (status $status)" test "$status" -eq 0
check "it took the labelled volume as the drive" grep -q "Found it!" "$log"
check "the downloaded package is the published one" cmp -s "$case_dir/tmp/temp.zip" "$package"
check "the installer was built with this run's package key" \
    grep -qx "TAVO_PACKAGE_PUBLIC_KEY:STRING=$public_key" "$build/CMakeCache.txt"
check "the installer refused nothing" eval '! grep -q "refused:" "$log"'
check "the installed TavoStudio.exe ran" test -s "$marker"
check "it ran in the Windows folder of the stick" \
    test "$(cat "$marker" 2>/dev/null)" = "$(cd "$stick/Windows" && pwd -P)"
check "the old program did not run" test ! -e "$stick/Windows/TavoStudio.old-ran"
for file in "${user_files[@]}"; do
    check "the user's $file survived" cmp -s "$case_dir/user-files/$file" "$stick/$file"
done
for file in "${old_only[@]}"; do
    check "the old installation's $file is gone" test ! -e "$stick/$file"
done
# What is left once the user's files and the marker are set aside is the release itself.
rm -f "$marker"
for file in "${user_files[@]}"; do
    rm -f "$stick/$file"
done
rmdir "$stick/Songs"
differences=$case_dir/differences.txt
same_tree() {
    diff -r "$case_dir/release" "$stick" >"$differences"
}
check "the stick holds exactly the published release (diff -r)" same_tree
if [ -s "$differences" ]; then
    sed 's/^/    /' "$differences" | head -n 20
fi
finish
