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
if findmnt -n "$case_dir/stick" >/dev/null 2>&1; then
    umount "$case_dir/stick" || umount -l "$case_dir/stick"
fi
rm -rf "$case_dir" "$shots"
mkdir -p "$case_dir/tmp" "$case_dir/www"

"$root/host/local-nginx.sh" certs "$demo/certs"
port=$(host_port "$demo/port")
# The release is signed with a key pair made for this run; the installer is built with its public half.
rm -f "$demo/signing.key"
public_key=$(python3 host/make-signing-key.py "$demo/signing.key")
build_installer "$build" "$port" "$demo/certs/ca.pem" "-DTAVO_PACKAGE_PUBLIC_KEY=$public_key"
program=$build/app/tavo-installer

say "== sample release $version, published on https://127.0.0.1:$port/download/"
scripts/demo-release.sh release "$case_dir/release" "$version" 4096
python3 host/publish.py --key "$demo/signing.key" "$case_dir/release" "$version" "$case_dir/www"
# Slowed to 1 MB/s, or the download would be over before anyone saw it.
LOCAL_NGINX_EXTRA="limit_rate 1m;" start_host "$case_dir/nginx" "$port" "$demo/certs" "$case_dir/www"
say "download host: nginx on 127.0.0.1:$port, certificate from the demonstration CA $demo/certs/ca.pem"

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

run_installer() {
    TMPDIR=$case_dir/tmp TAVO_DEMO_MESSAGE=1 "$program"
}

if [ -n "${DISPLAY:-}" ]; then
    say "== the installer is open: click Install, then Start TAVO Studio"
    run_installer 2>"$case_dir/installer.log" || true
    # The started program writes its note a moment later.
    sleep 1
    report
    [ -z "$no_stick" ] || exit 1
    exit 0
fi

say "== no display: the installer runs on a virtual one and is clicked through from here"
start_xvfb
mkdir -p "$shots"
log=$case_dir/installer.log
QT_LOGGING_RULES="default.debug=true" run_installer >"$log" 2>&1 &
installer=$!
on_cleanup stop_process "$installer"

window=
window_named() {
    window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$window" ]
}
saved() {
    screenshot "$1" "$shots/$2"
    say "  screenshot: $shots/$2"
}
give_up() {
    say "$*" >&2
    if [ -n "$window" ] && kill -0 "$installer" 2>/dev/null; then
        screenshot "$window" "$shots/failed.png" 2>/dev/null && say "  the window as it was: $shots/failed.png"
    fi
    say "  installer log: $log" >&2
    exit 1
}

if [ -n "$no_stick" ]; then
    wait_until 30 window_named "No USB" || give_up "the installer showed neither its window nor its dialog"
    sleep 0.5
    saved "$window" 1-no-usb-dialog.png
    say "THE DEMONSTRATION COULD NOT PRESENT A STICK: $no_stick"
    say "The installer found no TAVO drive and asks for one (screenshot above); nothing was installed."
    exit 1
fi

wait_until 30 window_named "$INSTALLER_TITLE" || give_up "the installer window did not appear"
wait_until 30 access_logged "$case_dir/nginx" /download/latest.json || give_up "the installer never asked for the version"
sleep 1
saved "$window" 1-ready.png

click_button "$window"
wait_until 15 grep -q "written bytes:" "$log" || give_up "the download did not start"
sleep 1.5
saved "$window" 2-downloading.png
cancel_look=$(button_look "$window")

# The removal and the extraction of a small release are quick: the picture is kept only
# if the button still read Cancel after it was taken, so it shows them under way.
wait_until 30 access_logged "$case_dir/nginx" "/download/duno/DUNO_$version.zip" || give_up "the download did not end"
screenshot "$window" "$shots/3-installing.png"
if [ "$(button_look "$window")" = "$cancel_look" ]; then
    say "  screenshot: $shots/3-installing.png (the removal or the extraction under way)"
else
    rm -f "$shots/3-installing.png"
    say "  (the removal and extraction were over before they could be caught on a screenshot)"
fi

installed() {
    tree_installed "$case_dir/release" "$stick" || return 1
    local look
    look=$(button_look "$window")
    [ "$look" != "$cancel_look" ] || return 1
    sleep 1
    [ "$(button_look "$window")" = "$look" ]
}
wait_until 120 installed || give_up "the installation did not finish within two minutes"
saved "$window" 4-installed.png

click_button "$window"
installer_ended() {
    ! kill -0 "$installer" 2>/dev/null
}
wait_until 20 installer_ended || give_up "the installer did not end after Start TAVO Studio"
wait_until 10 test -s "$stick/Windows/TavoStudio.ran" || true
# The sample program greets with a small message window.
wait_until 5 window_named "xmessage" || true
sleep 0.5
screenshot root "$shots/5-started.png"
say "  screenshot: $shots/5-started.png"

report
say "== screenshots of each stage are in $shots"
