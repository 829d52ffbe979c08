#!/usr/bin/env bash
# Installs what it needs, builds the installer and shows a whole installation: a download
# host on loopback (nginx, with a CA made here), a sample release published on it, and a
# stick made from an image file, holding an older installation and a user's files. With a
# display the installer opens for you to click through; without one it runs on a virtual
# display, clicks through by itself and saves a screenshot of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=$root/build/run
demo=$build/demo
case_dir=$demo/case
shots=$demo/screenshots
version=6.1.0
label=TAVODEMO

install_cleanup_traps
mkdir -p "$demo"
fresh_case "$case_dir"
rm -rf "$shots"

build_for_loopback "$demo" "$build"

say "== sample release $version, published on https://127.0.0.1:$HOST_PORT/download/"
publish_sample "$case_dir" "$version" 4096
# 1 MB/s, or the download would be over before anyone saw it.
serve_case "$case_dir" "$demo" 1m
say "download host: nginx on 127.0.0.1:$HOST_PORT, certificate from the demonstration CA $demo/certs/ca.pem"

say "== the stick"
no_stick=
if present_stick "$case_dir/stick.img" "$label" 64 "$case_dir/stick"; then
    stick=$STICK_ROOT
    if other=$(other_tavo_volume); then
        say "another TAVO volume is mounted, $other: the installer could install onto it instead." >&2
        say "Unplug or unmount it and run this again." >&2
        exit 1
    fi
    say "stick $label: $STICK_KIND, mounted at $stick"
else
    no_stick=$STICK_PROBLEM
    stick=$case_dir/stick-folder
    mkdir -p "$stick"
    say "THE DEMONSTRATION CANNOT PRESENT A STICK HERE: $no_stick"
    say "It goes on with the folder $stick, which has no volume label, so the installer"
    say "will find no TAVO drive and ask for one. Nothing will be installed."
fi
scripts/demo-release.sh old-installation "$stick"
say "before the installation the stick holds an older installation and the user's files:"
show_tree "$stick" | sed 's/^/  /'

report() {
    say "== after the installation the stick holds:"
    show_tree "$stick" | sed 's/^/  /'
    if [ -s "$stick/Windows/TavoStudio.ran" ]; then
        say "Windows/TavoStudio.exe was started by the installer, in $(cat "$stick/Windows/TavoStudio.ran")"
    else
        say "Windows/TavoStudio.exe was not started."
    fi
}

if [ -n "${DISPLAY:-}" ]; then
    say "== the installer is open: click Install, then Start TAVO Studio"
    TMPDIR=$case_dir/tmp TAVO_DEMO_MESSAGE=1 "$INSTALLER_PROGRAM" 2>"$case_dir/installer.log" || true
    # The started program writes its note a moment later.
    sleep 1
    report
    [ -z "$no_stick" ] || exit 1
    exit 0
fi

say "== no display: the installer runs on a virtual one and is clicked through from here"
start_xvfb
mkdir -p "$shots"
start_installer "$case_dir" TAVO_DEMO_MESSAGE=1

saved() {
    # The window paints what it has logged on its next turn.
    sleep 0.5
    screenshot "$INSTALLER_WINDOW" "$shots/$1"
    say "  screenshot: $shots/$1"
}
give_up() {
    say "$*" >&2
    if [ -n "$INSTALLER_WINDOW" ] && installer_running; then
        screenshot "$INSTALLER_WINDOW" "$shots/failed.png" 2>/dev/null && say "  the window as it was: $shots/failed.png"
    fi
    say "  installer log: $INSTALLER_LOG" >&2
    exit 1
}

if [ -n "$no_stick" ]; then
    wait_until 30 window_titled "No USB" || give_up "the installer showed neither its window nor its dialog"
    saved 1-no-usb-dialog.png
    say "THE DEMONSTRATION COULD NOT PRESENT A STICK: $no_stick"
    say "The installer found no TAVO drive and asks for one (screenshot above); nothing was installed."
    exit 1
fi

wait_until 30 window_titled "$INSTALLER_TITLE" || give_up "the installer window did not appear"
wait_until 30 stage_reached "Ready to install. / Install" || give_up "the installer never got the version"
saved 1-ready.png

press_button
wait_until 15 stage_reached "Downloading... / Cancel" || give_up "Install did not start the download"
wait_until 15 grep -q "written bytes:" "$INSTALLER_LOG" || give_up "no package bytes arrived"
sleep 1.5
saved 2-downloading.png

# The removal and the extraction of a small release are quick: the picture is kept only
# if the installer had not yet logged the end when it was taken.
wait_until 30 access_logged "$case_dir/nginx" "/download/duno/DUNO_$version.zip" || give_up "the download did not end"
screenshot "$INSTALLER_WINDOW" "$shots/3-installing.png"
if ! stage_reached "Installer ready. / Start TAVO Studio"; then
    say "  screenshot: $shots/3-installing.png (the removal or the extraction under way)"
else
    rm -f "$shots/3-installing.png"
    say "  (the removal and extraction were over before they could be caught on a screenshot)"
fi

wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" ||
    give_up "the installation did not finish within two minutes"
saved 4-installed.png

press_button
wait_until 20 installer_ended || give_up "the installer did not end after Start TAVO Studio"
wait_until 10 test -s "$stick/Windows/TavoStudio.ran" || true
# The sample program greets with a small message window.
wait_until 5 window_titled "xmessage" || true
sleep 0.5
screenshot root "$shots/5-started.png"
say "  screenshot: $shots/5-started.png"

report
say "== screenshots of each stage are in $shots"
