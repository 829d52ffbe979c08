#!/usr/bin/env bash
# End-to-end as a Windows user runs it: the deployed Windows program (dist/tavo-installer/,
# not a build-tree binary) under wine on a virtual display, built against the loopback
# download host and its CA; the stick a wine drive letter labelled TAVO, holding an older
# installation whose files are read-only (Autorun.inf also hidden and system) and the
# user's own files. First TAVO Studio is still running from the stick: nothing may be
# removed. Then the installation, the stick checked file by file, and TAVO Studio started
# from E:\Windows by the shell. Then the registry path: no labelled drive, a USB storage
# device of a known vendor and its mount record, and the installation goes to that drive.
# Then a write-protected stick is refused untouched. Then an installation killed with
# taskkill /f half-way through its extraction: the next start puts the old installation
# back exactly, and its Install then succeeds. Then an update by ranges, and the next one
# through a caching edge (Traffic Server, host/edge). Last the host fails in the middle of a
# first installation (gone at 30% of the package, a last entry other than the signed one,
# Cancel): E: keeps exactly the old installation and the user's files.
#
# Usage: scripts/e2e-windows.sh [BUILD_DIR]   (default build/e2e-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/demo-lib.sh
. scripts/demo-lib.sh

build=${1:-build/e2e-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
state=$build/e2e-state
case_dir=$state/case
version=6.0.43
label=TAVOWIN
shots=$case_dir/screenshots

for tool in nginx openssl osslsigncode xdotool Xvfb import wine wineserver x86_64-w64-mingw32-g++-posix python3 diff iconv unzip; do
    command -v "$tool" >/dev/null || { say "e2e-windows: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

install_cleanup_traps
mkdir -p "$state"
fresh_case "$case_dir"
mkdir -p "$shots"

say "== Windows end-to-end: building the Windows program against the loopback host"
"$root/host/local-nginx.sh" certs "$state/certs"
HOST_PORT=$(host_port "$state/port")
make_signing_key "$state"
# A throw-away code-signing certificate from a CA of the run's own: the program users get
# is signed, and the rest of the run is that signed program.
signing=$state/code-signing
rm -rf "$signing"
mkdir -p "$signing"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/ca.key" -out "$signing/ca.pem" -days 2 \
    -subj "/CN=Code signing test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$signing/maker.key" -out "$signing/maker.csr" -subj "/CN=Halverd test" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$signing/ext.cnf"
openssl x509 -req -in "$signing/maker.csr" -CA "$signing/ca.pem" -CAkey "$signing/ca.key" -CAcreateserial \
    -out "$signing/maker.pem" -days 2 -extfile "$signing/ext.cnf" 2>/dev/null
"$root/scripts/windows-build.sh" --sign "$signing/maker.pem" "$signing/maker.key" \
    "$build/program" "$build/dist" -DTAVO_BUILD_TESTS=OFF \
    "-DTAVO_DOWNLOAD_HOST=127.0.0.1:$HOST_PORT" "-DTAVO_EXTRA_CA_CERT=$state/certs/ca.pem" \
    "-DTAVO_PACKAGE_PUBLIC_KEY=$PACKAGE_PUBLIC_KEY" >"$build/build.log" ||
    { tail -n 30 "$build/build.log" >&2; exit 1; }
# The program runs as a user gets it: unpacked from the zip.
rm -rf "$build/unpacked"
unzip -q "$build/dist/tavo-installer-win64.zip" -d "$build/unpacked"
INSTALLER_PROGRAM=$build/unpacked/tavo-installer/tavo-installer.exe
top_of_zip=$(cd "$build/unpacked/tavo-installer" && LC_ALL=C ls | tr '\n' ' ')
# TAVO Studio's stand-in records the folder it runs in; given milliseconds it stays running.
STUDIO_PROGRAM=$build/TavoStudio.exe
x86_64-w64-mingw32-g++-posix -O2 -static -municode -o "$STUDIO_PROGRAM" tests/platform/cwdprobe.cpp

publish_sample "$case_dir" "$version" 512
package=$case_dir/www/download/duno/DUNO_$version.zip
serve_case "$case_dir" "$state" 1m

say "== Windows end-to-end: a wine prefix with the stick as drive E:"
WINEPREFIX=$case_dir/wineprefix
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
start_xvfb
# wineboot's status says little (it fails over the 32-bit helpers a 64-bit wine lacks);
# the prefix's C: drive says whether it is there.
# The prefix is made first; wine takes in the drive letters its server finds when it starts.
wineboot --init </dev/null >"$case_dir/wineboot.log" 2>&1 || true
wineserver -w
test -d "$WINEPREFIX/drive_c/windows" || { cat "$case_dir/wineboot.log" >&2; failure "no wine prefix could be made"; }
stick=$case_dir/stick-e
scripts/demo-release.sh old-installation "$stick"
cp "$STUDIO_PROGRAM" "$stick/Windows/TavoStudio.exe"
# wine reads a folder drive's label from this file.
printf '%s\n' "$label" >"$stick/.windows-label"
ln -sfn "$stick" "$WINEPREFIX/dosdevices/e:"
# One wine server for the rest of the run, ended with it.
wineserver -p
on_cleanup wineserver -k
# wine hands a Windows program none of the QT_ variables of the environment; the user's
# environment in the registry reaches it. The log lines then go to the standard error.
wine reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1

# As sticks come: the autorun file read-only, hidden and system, program files read-only.
# (wine's attrib takes one attribute a call.)
for flag in +r +h +s; do
    wine cmd /c "attrib $flag E:\\Autorun.inf" >/dev/null 2>&1
done
for file in 'Windows\Qt5Core.dll' 'Windows\tavo.ico' 'Windows\Readme.txt' 'Windows\platforms\qwindows.dll' \
    'OSX\TavoLive.app\Contents\MacOS\TavoLive'; do
    wine cmd /c "attrib +r E:\\$file" >/dev/null 2>&1
done
# has_attributes 'E:\FILE' LETTERS: wine reports each of these attributes of the file.
has_attributes() {
    local attributes letter
    attributes=$(wine cmd /c "attrib $1" 2>/dev/null | tr -d '\r' | sed -n 's/ *[A-Z]:\\.*//p')
    for letter in $(echo "$2" | grep -o .); do
        [[ $attributes == *$letter* ]] || return 1
    done
}
check "wine sees the old Autorun.inf read-only, hidden and system" has_attributes 'E:\Autorun.inf' RHS
check "wine sees the old Windows\Readme.txt read-only" has_attributes 'E:\Windows\Readme.txt' R
keep_user_files "$stick"

# start_wine_installer NAME: the deployed program, its log in CASE_DIR/installer-NAME.log.
start_wine_installer() {
    INSTALLER_LOG=$case_dir/installer-$1.log
    wine "$INSTALLER_PROGRAM" >"$INSTALLER_LOG" 2>&1 &
    INSTALLER_PID=$!
    on_cleanup stop_process "$INSTALLER_PID"
    wait_until 60 window_titled "$INSTALLER_TITLE" || failure "the installer window did not appear"
}

# shot NAME: the window as the user sees it.
shot() {
    screenshot "$INSTALLER_WINDOW" "$shots/$1.png" 2>/dev/null || true
}

verifies() {
    osslsigncode verify -CAfile "$signing/ca.pem" -in "$1" >/dev/null 2>&1
}
check "the unpacked tavo-installer.exe carries a valid Authenticode signature" verifies "$INSTALLER_PROGRAM"
check "so does the Qt6Core.dll it ships" verifies "$build/unpacked/tavo-installer/runtime/Qt6Core.dll"
python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[len(d) // 3] ^= 1; open(sys.argv[2], "wb").write(d)' \
    "$INSTALLER_PROGRAM" "$signing/altered.exe"
check "a byte changed in the signed program fails the verification" eval '! verifies "$signing/altered.exe"'
check "a build for users without a package key is refused" eval \
    '! "$root/scripts/windows-build.sh" "$build/no-key" "$build/no-key-dist" -DTAVO_BUILD_TESTS=OFF \
        >"$build/no-key.log" 2>&1 && grep -q "no package key" "$build/no-key.log" && test ! -e "$build/no-key-dist/tavo-installer"'
check "the zip's folder shows the program, its README and OpenSSL, the rest in runtime ($top_of_zip)" \
    test "$top_of_zip" = "README.txt libcrypto-3-x64.dll libssl-3-x64.dll runtime tavo-installer.exe "

say "== Windows end-to-end: TAVO Studio still running from the stick"
wine start /d 'E:\Windows' 'E:\Windows\TavoStudio.exe' 120000 >/dev/null 2>&1
wait_until 30 test -s "$stick/Windows/TavoStudio.txt" || failure "the old TAVO Studio did not start"
rm -f "$stick/Windows/TavoStudio.txt"
start_wine_installer running
wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got the version"
check "the window is 384 x 166" \
    test "$(xdotool getwindowgeometry "$INSTALLER_WINDOW" | sed -n 's/.*Geometry: //p')" = "384x166"
shot 1-ready
press_button
wait_until 60 stage_reached "Close TAVO Studio and click Install again. / Install" ||
    failure "the running TAVO Studio was not found before the removal"
shot 2-studio-running
check "nothing was removed while TAVO Studio ran" test -e "$stick/Windows/Qt5Core.dll" -a -e "$stick/Autorun.inf"
check "the running TAVO Studio was named in the log" grep -q 'in use:.*TavoStudio.exe' "$INSTALLER_LOG"
wine taskkill /f /im TavoStudio.exe >/dev/null 2>&1 || true
wait_until 20 eval '! wine tasklist 2>/dev/null | grep -qi TavoStudio.exe' || true

say "== Windows end-to-end: installing"
# The first Install found TAVO Studio running before it downloaded the package: the release
# lists its files, so the stick was checked against the package's directory alone.
press_button
wait_until 30 stage_reached "Downloading... / Cancel" || failure "Install did not start"
shot 3-downloading
# Written as it comes, a small package may be on the stick by its last byte: then the window
# goes from "Downloading..." straight to the read-back, and "Installing..." is never shown.
past_download() {
    stage_reached "Installing... / Cancel" || stage_reached "Checking the stick... / Cancel" ||
        stage_reached "Installer ready. / Start TAVO Studio"
}
wait_until 120 past_download || failure "the download did not end"
shot 4-installing
wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" || failure "the installation did not finish"
shot 5-installed
marker=$stick/Windows/TavoStudio.txt
press_start "$marker"

say "== Windows end-to-end: checks"
check "the installer exited normally (status $INSTALLER_STATUS)" test "$INSTALLER_STATUS" -eq 0
check "it took the drive labelled $label" grep -q "Found it!" "$INSTALLER_LOG"
check "the first Install fetched the package's directory alone, the second the package, written as it came" \
    test "$(grep -c 'temp file:' "$INSTALLER_LOG")" -eq 1 -a "$(grep -c 'the package is written onto the stick as it arrives' "$INSTALLER_LOG")" -eq 1
temp_zip=$(find "$WINEPREFIX/drive_c/users" -name temp.zip -print -quit)
check "the downloaded package is the published one" cmp -s "$temp_zip" "$package"
check "the shell started the installed TavoStudio.exe in E:\\Windows" \
    test "$(iconv -f UTF-16LE -t UTF-8 "$marker" 2>/dev/null)" = 'E:\Windows'
rm -f "$marker" "$stick/.windows-label"
check_installed_release "$stick" "E:"

say "== Windows end-to-end: the registry path, drive F: without a label"
wineserver -k
wineserver -w
rm "$WINEPREFIX/dosdevices/e:"
stick_f=$case_dir/stick-f
scripts/demo-release.sh old-installation "$stick_f"
ln -sfn "$stick_f" "$WINEPREFIX/dosdevices/f:"
wineserver -p
serial=4C530001230530109012
python3 - "$case_dir/usb.reg" "$serial" <<'PY'
import sys
path, serial = sys.argv[1], sys.argv[2]
record = "_??_USBSTOR#Disk&Ven_Generic&Prod_Flash_Disk&Rev_8.07#%s&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}" % serial
data = ",".join("%02x" % b for b in record.encode("utf-16-le"))
text = ("Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\USBSTOR\\Enum]\r\n"
        "\"0\"=\"USB\\\\VID_0781&PID_5567\\\\%s&0\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\r\n"
        "\"\\\\DosDevices\\\\F:\"=hex:%s\r\n" % (serial, data))
open(path, "w", encoding="utf-16").write(text)
PY
(cd "$case_dir" && wine regedit /S usb.reg >/dev/null 2>&1)
start_wine_installer registry
wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer found no drive through the registry"
shot 6-registry-ready
press_button
wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" || failure "the installation onto F: did not finish"
# Closed as a Windows user closes a window, with nothing running, it ends by itself at once.
press_key alt+F4
await_installer_end 20 || true
check "Alt+F4 ended the installer (status ${INSTALLER_STATUS:-none: still running})" test "$INSTALLER_STATUS" = 0
stop_process "$INSTALLER_PID"
check "the registry lookup gave F:" grep -q 'F:' "$INSTALLER_LOG"
check "F: holds the release's TavoStudio.exe" cmp -s "$case_dir/release/Windows/TavoStudio.exe" "$stick_f/Windows/TavoStudio.exe"
check "F: holds the release's Autorun.inf" cmp -s "$case_dir/release/Autorun.inf" "$stick_f/Autorun.inf"

say "== Windows end-to-end: a write-protected stick as drive G:"
# The stick's folder inside a read-only bind mount: wine reads its label as for E:, does
# not flag the volume read-only, and creating a file on it fails, which is what the
# installer's own write check sees. (A drive whose root is a mount point gets its label
# from the device, which wine cannot read here.) Needs root to mount.
if [ "$(id -u)" -ne 0 ]; then
    say "  skipped: a read-only mount needs root"
else
    protected=$case_dir/protected
    mkdir -p "$case_dir/writable/stick" "$protected"
    scripts/demo-release.sh old-installation "$case_dir/writable/stick"
    printf '%s\n' "$label" >"$case_dir/writable/stick/.windows-label"
    mount --bind "$case_dir/writable" "$protected"
    on_cleanup umount "$protected"
    mount -o remount,bind,ro "$protected"
    stick_g=$protected/stick
    cp -a "$stick_g" "$case_dir/stick-g-before"
    wineserver -k
    wineserver -w
    rm -f "$WINEPREFIX/dosdevices/f:"
    ln -sfn "$stick_g" "$WINEPREFIX/dosdevices/g:"
    wineserver -p
    start_wine_installer write-protected
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer did not find the write-protected stick"
    press_button
    wait_until 120 stage_reached "The TAVO stick G: is write-protected. Remove the protection and click Install again. / Install" ||
        failure "the installer did not refuse the write-protected stick"
    shot 7-write-protected
    stop_process "$INSTALLER_PID"
    check "the write-protected stick is as it was" diff -r "$case_dir/stick-g-before" "$stick_g"
fi

say "== Windows end-to-end: killed mid-extraction and started again, drive E:"
wineserver -k
wineserver -w
rm -f "$WINEPREFIX/dosdevices/f:" "$WINEPREFIX/dosdevices/g:"
# From here on the checks read the release, its document and the user's files of this case.
case_dir=$case_dir/killed
mkdir -p "$case_dir/www/download"
newer=6.0.44
# Published after the document the host served so far, so with a serial above it.
cp "$state/case/www/download/latest.json" "$case_dir/www/download/latest.json"
# A 1 GiB file, random so it does not shrink in the package: the stick is a folder of the
# host's disk, quick to write, and taskkill takes most of a second to start; this one
# lasts some seconds to extract.
publish_sample "$case_dir" "$newer" 1048576
big=Windows/TavoEngine.dll
big_size=$(stat -c %s "$case_dir/release/$big")
# The same port, unthrottled: the wait here is the extraction, not the download.
"$root/host/local-nginx.sh" stop "$state/case/nginx"
serve_case "$case_dir" "$state" 0
stick_k=$case_dir/stick
scripts/demo-release.sh old-installation "$stick_k"
printf '%s\n' "$label" >"$stick_k/.windows-label"
keep_user_files "$stick_k"
cp -a "$stick_k" "$case_dir/before"
ln -sfn "$stick_k" "$WINEPREFIX/dosdevices/e:"
wineserver -p
start_wine_installer killed
wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got the version"
press_button
# Written as the package comes: the status says "Downloading..." until the package is in,
# and by "Installing..." most of the file can be written.
wait_until 180 half_written "$stick_k" "$big" "$big_size" ||
    failure "$big was never seen half-written; the extraction was too quick to catch"
seen=$PENDING_SIZE
# In the one pass the kill can come while the package is still arriving; only a package
# that was in is kept for the next start.
package_in=no
if stage_reached "Installing... / Cancel" || stage_reached "Checking the stick... / Cancel"; then
    package_in=yes
fi
# taskkill /f ends it through TerminateProcess: none of its own clean-up runs, as after a crash.
started=${EPOCHREALTIME//[.,]/}
wine taskkill /f /im tavo-installer.exe >"$case_dir/taskkill.log" 2>&1 && kill_status=0 || kill_status=$?
say "taskkill took $(((${EPOCHREALTIME//[.,]/} - started) / 1000)) ms"
await_installer_end 20 || failure "the installer still runs after taskkill /f"
half_written "$stick_k" "$big" "$big_size" || true
say "killed with $seen bytes of the $big_size of $big seen written, ${PENDING_SIZE:-none} left after the kill"
check "taskkill /f ended it (status $kill_status: $(tr -d '\r' <"$case_dir/taskkill.log"))" test "$kill_status" -eq 0
check "it had set the old installation aside" \
    grep -q "the previous installation is set aside until the new one is complete" "$INSTALLER_LOG"
check "the kill landed mid-way: the journal is on the stick, state extracting" \
    test "$(journal_state "$stick_k")" = extracting
check "the old installation is in the holding folder" test -f "$stick_k/.tavo-previous/Windows/Qt5Core.dll"
check "$big was not in place" test ! -e "$stick_k/$big"

start_wine_installer restarted
wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer was not ready after the kill"
shot 8-after-the-kill
check "the start found the interrupted installation" grep -q "an interrupted installation found on" "$INSTALLER_LOG"
check "the journal is gone" test ! -e "$stick_k/.tavo-install.json"
check "the holding folder is gone" test ! -e "$stick_k/.tavo-previous"
check "E: is exactly the old installation again (diff -r)" diff -r "$case_dir/before" "$stick_k"
press_button
wait_until 120 stage_reached "Installer ready. / Start TAVO Studio" || failure "the installation after the kill did not finish"
stop_process "$INSTALLER_PID"
if [ "$package_in" = yes ]; then
    check "the package downloaded before the kill was used again" \
        grep -q "checking the package downloaded before" "$INSTALLER_LOG"
else
    say "  the kill came while the package was still arriving: the next start fetched it again"
fi
check "no journal is left" test ! -e "$stick_k/.tavo-install.json"
check "no holding folder is left" test ! -e "$stick_k/.tavo-previous"
rm -f "$stick_k/.windows-label"
check_installed_release "$stick_k" "E:"

say "== Windows end-to-end: an update of some files, drive E:"
# E: holds the release just installed; the update adds a file and changes another, and
# leaves the 1 GiB engine as it is.
update_dir=$case_dir/update
update_version=6.0.45
update_release "$case_dir/release" "$update_dir" "$update_version" $((8 << 20))
mkdir -p "$update_dir/www/download"
cp "$case_dir/www/download/latest.json" "$update_dir/www/download/latest.json"
python3 "$root/host/publish.py" --key "$SIGNING_KEY" "$update_dir/release" "$update_version" "$update_dir/www" >/dev/null
"$root/host/local-nginx.sh" stop "$case_dir/nginx"
serve_case "$update_dir" "$state" 0
printf '%s\n' "$label" >"$stick_k/.windows-label"
engine_time=$(stat -c %Y "$stick_k/$big")
start_wine_installer update
wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got the update's version"
press_button
wait_until 180 stage_reached "Installer ready. / Start TAVO Studio" || failure "the update did not finish"
stop_process "$INSTALLER_PID"
check "only the two changed files were fetched" grep -q "fetching 2 files, [0-9]* bytes of the package" "$INSTALLER_LOG"
update_requests=$(package_requests "$update_dir/nginx" "$update_version")
update_ranges=$(package_requests "$update_dir/nginx" "$update_version" 206)
check "the host answered all $update_requests requests for the update's package with ranges" \
    test "$update_requests" -gt 0 -a "$update_ranges" = "$update_requests"
check "the engine, the same in both releases, was not written again" \
    test "$(stat -c %Y "$stick_k/$big")" = "$engine_time"
check "no journal is left" test ! -e "$stick_k/.tavo-install.json"
check "no holding folder is left" test ! -e "$stick_k/.tavo-previous"
rm -f "$stick_k/.windows-label"
check "E: holds the signed document of the update" \
    same_document "$stick_k/.tavo-release.json" "$update_dir/www/download/latest.json"
rm -f "$stick_k/.tavo-release.json"
check "E: holds exactly the update (diff -r)" diff -r "$update_dir/release" "$stick_k"

say "== Windows end-to-end: the next update through a caching edge, drive E:"
# Traffic Server (host/edge) on the host's port, in front of nginx on another, plain HTTP;
# the edge has not seen the update's package.
if command -v traffic_server >/dev/null; then
    edge_case=$case_dir/edge-update
    edge_version=6.0.46
    update_release "$update_dir/release" "$edge_case" "$edge_version" $((4 << 20))
    python3 "$root/host/publish.py" --key "$SIGNING_KEY" "$edge_case/release" "$edge_version" "$update_dir/www" >/dev/null
    "$root/host/local-nginx.sh" stop "$update_dir/nginx"
    origin_port=$("$root/host/local-nginx.sh" free-port)
    "$root/host/edge/origin.sh" start "$edge_case/origin" "$origin_port" "$update_dir/www"
    on_cleanup "$root/host/edge/origin.sh" stop "$edge_case/origin"
    # Room for the 1 GiB package (the cache file is sparse until filled).
    EDGE_CACHE_SIZE=2G "$root/host/edge/edge.sh" start "$edge_case/edge" --origin "http://127.0.0.1:$origin_port" --port "$HOST_PORT" \
        --cert "$state/certs/server.pem" --key "$state/certs/server.key"
    on_cleanup "$root/host/edge/edge.sh" stop "$edge_case/edge"
    printf '%s\n' "$label" >"$stick_k/.windows-label"
    engine_time=$(stat -c %Y "$stick_k/$big")
    start_wine_installer edge-update
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got the version through the edge"
    press_button
    wait_until 180 stage_reached "Installer ready. / Start TAVO Studio" || failure "the update through the edge did not finish"
    stop_process "$INSTALLER_PID"
    # The whole package the edge fetched for its cache, once its first range missed.
    whole_sent() {
        grep -q "\"GET /download/duno/DUNO_$edge_version\.zip HTTP/1.1\" 200 $(stat -c %s "$update_dir/www/download/duno/DUNO_$edge_version.zip") " \
            "$edge_case/origin/access.log"
    }
    wait_until 120 whole_sent || true
    # The edge writes its log late; a request for a name it does not serve, logged after
    # the installer's, shows when they are in.
    curl -s -o /dev/null --cacert "$state/certs/ca.pem" -H "Host: edge-log-mark.invalid" "https://127.0.0.1:$HOST_PORT/" || true
    wait_until 30 grep -qs "https://edge-log-mark.invalid/" "$edge_case/edge/log/edge.log" ||
        failure "the edge's log did not reach its mark"
    edge_package_lines() {
        grep " internal=0 GET https://[^ ]*/DUNO_$edge_version\.zip " "$edge_case/edge/log/edge.log" || true
    }
    origin_package_lines() {
        grep "\"GET /download/duno/DUNO_$edge_version\.zip " "$edge_case/origin/access.log" || true
    }
    # only_ranges_asked: every request of the installer for the package was a range.
    only_ranges_asked() {
        [ -n "$(edge_package_lines)" ] && ! edge_package_lines | grep -q " range=- "
    }
    # the_origin_got_misses: the origin was asked the ranges the edge missed, and the
    # whole package once, for the edge's cache.
    the_origin_got_misses() {
        local missed sent
        missed=$(edge_package_lines | grep " TCP_MISS " | grep -o " range=bytes=[0-9-]*" | sed "s/ range=//" | sort)
        sent=$(origin_package_lines | grep -o ' range="bytes=[0-9-]*"' | sed 's/ range="//; s/"//' | sort)
        [ "$missed" = "$sent" ] && [ "$(origin_package_lines | grep -c ' range="-"')" = 1 ]
    }
    check "only the two changed files were fetched" grep -q "fetching 2 files, [0-9]* bytes of the package" "$INSTALLER_LOG"
    check "the installer asked the edge for ranges of the package only" only_ranges_asked
    check "the origin got the ranges the edge missed and the whole package once, for its cache" the_origin_got_misses
    say "  the edge answered the installer's ranges:" \
        "$(edge_package_lines | awk '{ print $9 }' | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }');" \
        "the origin sent $(origin_package_lines | awk '{ sum += $8 } END { print sum + 0 }') bytes of the" \
        "$(stat -c %s "$update_dir/www/download/duno/DUNO_$edge_version.zip")-byte package"
    check "the engine, the same in both releases, was not written again" \
        test "$(stat -c %Y "$stick_k/$big")" = "$engine_time"
    rm -f "$stick_k/.windows-label"
    check "E: holds the signed document of the update through the edge" \
        same_document "$stick_k/.tavo-release.json" "$update_dir/www/download/latest.json"
    rm -f "$stick_k/.tavo-release.json"
    check "E: holds exactly the update through the edge (diff -r)" diff -r "$edge_case/release" "$stick_k"
    # The host's port is the relay's from here on.
    "$root/host/edge/edge.sh" stop "$edge_case/edge"
    "$root/host/edge/origin.sh" stop "$edge_case/origin"
else
    say "  skipped: traffic_server is missing (package trafficserver; scripts/install-deps.sh)"
fi

say "== Windows end-to-end: the host failing in the middle of a first installation, drive E:"
# Each row: a fresh E: with an old installation and the user's files, the package served
# slowly through the relay (scripts/host-relay.py), which cuts the host off or marks the
# moment once a share of the package has gone; the old installation must stay exactly as
# it was, and the window must say it was kept, or what failed.
"$root/host/local-nginx.sh" stop "$update_dir/nginx"
case_dir=$state/case/host-failing
host_version=6.0.47
mkdir -p "$case_dir/www/download"
# Published after the update, so with a serial above the highest the installer has seen.
cp "$update_dir/www/download/latest.json" "$case_dir/www/download/latest.json"
publish_sample "$case_dir" "$host_version" 16384
host_size=$(stat -c %s "$case_dir/www/download/duno/DUNO_$host_version.zip")
changed_www=$case_dir/changed-www
cp -a "$case_dir/www" "$changed_www"
# Its directory as signed: the package is written onto E: as it arrives, and the entry's
# bytes tell only once they are being written.
changed_entry=$(change_last_entry "$changed_www/download/duno/DUNO_$host_version.zip" local)
say "the changed package: $changed_entry differs from its signed bytes, its directory is the signed one"
kept="The previous installation was kept."
row_dir=
END_STATUS=

windows_install_ended() {
    install_ended || installer_ended
}

# windows_host_row NAME WWW EVENT PERCENT ACTION: Install onto a fresh E:, the package from
# WWW, the relay doing EVENT once PERCENT of it has gone; ACTION cancel: then Cancel
# clicked. Sets END_STATUS.
windows_host_row() {
    local name=$1 www=$2 event=$3 percent=$4 action=$5 stick
    row_dir=$case_dir/$name
    stick=$row_dir/stick
    wineserver -k
    wineserver -w
    # A part of a package an earlier row left would be continued.
    find "$WINEPREFIX/drive_c/users" -name 'temp*.zip*' -delete
    scripts/demo-release.sh old-installation "$stick"
    printf '%s\n' "$label" >"$stick/.windows-label"
    keep_user_files "$stick"
    cp -a "$stick" "$row_dir/before"
    ln -sfn "$stick" "$WINEPREFIX/dosdevices/e:"
    wineserver -p
    relay_host "$row_dir" "$state/certs" "$www" 2m "$event" "$((host_size * percent / 100))" ||
        failure "the host could not be started behind the relay"
    start_wine_installer "host-$name"
    wait_until 60 stage_reached "Ready to install. / Install" || failure "the installer never got the version"
    row_log_start=$(($(wc -l <"$INSTALLER_LOG") + 1))
    press_button
    if [ "$action" = cancel ]; then
        wait_until 120 relay_did "$row_dir" "$event" || failure "the download never reached $percent% of the package"
        press_button
    fi
    END_STATUS=
    if wait_until 180 windows_install_ended && install_ended; then
        END_STATUS=$(end_of_install)
        END_STATUS=${END_STATUS% / *}
        say "  the installation ended: \"$END_STATUS\""
    else
        say "  the installation did not end; it shows \"$(stages_since "$row_log_start" | tail -n 1)\""
        shot "host-$name-stuck"
    fi
    stop_process "$INSTALLER_PID"
    stop_relay_host "$row_dir"
}

windows_never_said_installed() {
    ! stages_since "$row_log_start" | grep -q "^Installer ready\."
}

windows_says_kept() {
    [[ $END_STATUS == *"$kept"* ]]
}

# name | served from | the relay's event | at % of the package | then; each fails while the
# package is being written onto E:, whose old installation is put back
windows_host_rows=(
    "host-gone-30|$case_dir/www|cut|30|-"
    "changed-last-entry|$changed_www|mark|50|-"
    "cancel|$case_dir/www|mark|30|cancel"
)
for host_case in "${windows_host_rows[@]}"; do
    IFS='|' read -r name www event percent action <<<"$host_case"
    say "== Windows end-to-end: the host failing: $name ($event at $percent% of the $host_size bytes, then ${action/-/nothing})"
    windows_host_row "$name" "$www" "$event" "$percent" "$action"
    check "the relay did $event at $percent% of the package" relay_did "$row_dir" "$event"
    check "the installation ended" test -n "$END_STATUS"
    check "it never said \"Installer ready.\"" windows_never_said_installed
    check "it says \"$kept\"" windows_says_kept
    if [ "$action" != - ]; then
        check "the host had not sent the whole package ($(package_bytes_sent "$row_dir/nginx" "$host_version") bytes)" \
            test "$(package_bytes_sent "$row_dir/nginx" "$host_version")" -lt "$host_size"
    fi
    check "E: is exactly the old installation and the user's files (diff -r)" diff -r "$row_dir/before" "$row_dir/stick"
    check "no journal is left" test ! -e "$row_dir/stick/.tavo-install.json"
    check "no holding folder is left" test ! -e "$row_dir/stick/.tavo-previous"
done

say "screenshots: $shots"
finish
