# shellcheck shell=bash
# The STICK_ variables are results for the caller, set here and read there.
# shellcheck disable=SC2034
# Shared by scripts/run.sh (the demonstration) and scripts/e2e-test.sh: the installer
# built against a loopback download host, the host itself, a stick in an image file, a
# virtual display and the clicks. Sourced, not run; the caller sets -euo pipefail and
# $root (the project folder).
: "${root:?the caller sets root to the project folder}"

# ---- clean-up: steps run last-registered first, on any exit, also after INT or TERM.

cleanup_steps=()

on_cleanup() {
    local step
    printf -v step '%q ' "$@"
    cleanup_steps+=("$step")
}

run_cleanup() {
    local i
    for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do
        eval "${cleanup_steps[i]}" || true
    done
    cleanup_steps=()
}

install_cleanup_traps() {
    trap run_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

say() {
    printf '%s\n' "$*"
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS; it asks
# every WAIT_STEP seconds (0.1; finer where a benchmark times the wait).
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep "${WAIT_STEP:-0.1}"
    done
}

# ---- the case: one run's folder, the installer built against the loopback host, a
# sample release published there and served.

# fresh_case CASE_DIR: emptied, with a stick a run killed hard may have left unmounted.
fresh_case() {
    local case_dir=$1
    if findmnt -n "$case_dir/stick" >/dev/null 2>&1; then
        umount "$case_dir/stick" || umount -l "$case_dir/stick"
    fi
    rm -rf "$case_dir"
    mkdir -p "$case_dir/tmp" "$case_dir/www"
}

port_is_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A loopback port for the download host, kept in FILE across runs: the port is compiled
# into the installer, so the same one spares a rebuild.
host_port() {
    local file=$1 port
    port=$(cat "$file" 2>/dev/null || true)
    if [ -z "$port" ] || ! port_is_free "$port"; then
        port=$("$root/host/local-nginx.sh" free-port)
        printf '%s\n' "$port" >"$file"
    fi
    printf '%s\n' "$port"
}

# build_installer BUILD_DIR PORT CA_PEM [CMAKE_ARGS...]: only the program, nothing else.
build_installer() {
    local build=$1 port=$2 ca=$3
    shift 3
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        "-DTAVO_DOWNLOAD_HOST=127.0.0.1:$port" "-DTAVO_EXTRA_CA_CERT=$ca" "$@" >"$build.configure.log" ||
        { cat "$build.configure.log" >&2; return 1; }
    cmake --build "$build" --target tavo-installer -j "$(nproc)"
}

# make_signing_key STATE_DIR: a signing key pair of this run, STATE_DIR/signing.key; the
# installer is built with its public half and checks what publish.py signs with it.
# Sets SIGNING_KEY and PACKAGE_PUBLIC_KEY.
make_signing_key() {
    SIGNING_KEY=$1/signing.key
    rm -f "$SIGNING_KEY"
    PACKAGE_PUBLIC_KEY=$(python3 "$root/host/make-signing-key.py" "$SIGNING_KEY")
}

# build_for_loopback STATE_DIR BUILD_DIR: a CA, a certificate for 127.0.0.1 and a port,
# kept in STATE_DIR across runs, a signing key pair of this run, and the installer built
# to trust and use them. Sets HOST_PORT and INSTALLER_PROGRAM.
build_for_loopback() {
    local state=$1 build=$2
    "$root/host/local-nginx.sh" certs "$state/certs"
    HOST_PORT=$(host_port "$state/port")
    make_signing_key "$state"
    build_installer "$build" "$HOST_PORT" "$state/certs/ca.pem" "-DTAVO_PACKAGE_PUBLIC_KEY=$PACKAGE_PUBLIC_KEY"
    INSTALLER_PROGRAM=$build/app/tavo-installer
}

# publish_sample CASE_DIR VERSION SIZE_KIB: a sample release in CASE_DIR/release,
# published with the host's own tool below CASE_DIR/www. With STUDIO_PROGRAM set, that
# file is the release's Windows/TavoStudio.exe.
publish_sample() {
    "$root/scripts/demo-release.sh" release "$1/release" "$2" "$3"
    if [ -n "${STUDIO_PROGRAM:-}" ]; then
        cp "$STUDIO_PROGRAM" "$1/release/Windows/TavoStudio.exe"
    fi
    python3 "$root/host/publish.py" --key "$SIGNING_KEY" "$1/release" "$2" "$1/www" >/dev/null
}

# start_host RUN_DIR PORT CERTS_DIR ROOT: nginx on 127.0.0.1:PORT, stopped at exit.
start_host() {
    local run=$1 port=$2 certs=$3 www=$4
    "$root/host/local-nginx.sh" start "$run" "$port" "$certs/server.pem" "$certs/server.key" "$www"
    on_cleanup "$root/host/local-nginx.sh" stop "$run"
}

# serve_case CASE_DIR STATE_DIR RATE: nginx serves CASE_DIR/www on HOST_PORT, each
# reply slowed to RATE so the download lasts long enough to be seen.
serve_case() {
    LOCAL_NGINX_EXTRA="limit_rate $3;" start_host "$1/nginx" "$HOST_PORT" "$2/certs" "$1/www"
}

# relay_host RUN_DIR CERTS_DIR WWW RATE EVENT AT: nginx serves WWW on a port of its own, each
# reply slowed to RATE, and scripts/host-relay.py takes HOST_PORT in front of it and does
# EVENT (cut, stall or mark) once it has carried AT bytes to the installer; a stall lasts
# RELAY_STALL_SECONDS (40). Its log, RUN_DIR/relay.log, says when. Both stop at exit, or
# with stop_relay_host RUN_DIR.
relay_host() {
    local run=$1 certs=$2 www=$3 rate=$4 event=$5 at=$6 port
    port=$("$root/host/local-nginx.sh" free-port)
    LOCAL_NGINX_EXTRA="limit_rate $rate;" start_host "$run/nginx" "$port" "$certs" "$www"
    python3 "$root/scripts/host-relay.py" "$HOST_PORT" "$port" "$event" "$at" "$run/relay.log" \
        --seconds "${RELAY_STALL_SECONDS:-40}" &
    RELAY_PID=$!
    on_cleanup stop_process "$RELAY_PID"
    wait_until 10 grep -qsx listening "$run/relay.log" || { say "the relay did not start" >&2; return 1; }
}

stop_relay_host() {
    stop_process "$RELAY_PID"
    "$root/host/local-nginx.sh" stop "$1/nginx"
}

# relay_did RUN_DIR EVENT: the relay has done EVENT.
relay_did() {
    grep -q "^$2 at [0-9]* bytes\$" "$1/relay.log" 2>/dev/null
}

# package_bytes_sent RUN_DIR VERSION: how many bytes of VERSION's package nginx sent, all
# its replies together.
package_bytes_sent() {
    grep "GET /download/duno/DUNO_$2.zip " "$1/access.log" 2>/dev/null |
        awk '{ for (i = 1; i < NF; i++) if ($i ~ /^[0-9][0-9][0-9]$/ && $(i - 1) ~ /HTTP\/[0-9.]*"$/) sum += $(i + 1) }
             END { print sum + 0 }'
}

# change_last_entry PACKAGE [local]: a bit in the middle of the data of the package's last
# entry (by offset) changed, its CRC-32 in the ZIP made to match, so that the package keeps
# its size and reads as a sound ZIP and only what was signed tells; prints the entry's name.
# With "local" the central directory stays as signed: only the entry's own header says the
# new CRC-32, so the directory fetched alone is the signed one and the entry's bytes tell.
change_last_entry() {
    python3 - "$1" "${2:-}" <<'PY'
import struct, sys, zipfile, zlib
path = sys.argv[1]
local_only = sys.argv[2] == "local"
with zipfile.ZipFile(path) as archive:
    last = max((i for i in archive.infolist() if i.file_size > 0), key=lambda i: i.header_offset)
    original = archive.read(last)
    directory = archive.start_dir
data = bytearray(open(path, "rb").read())
name_length, extra_length = struct.unpack_from("<HH", data, last.header_offset + 26)
start = last.header_offset + 30 + name_length + extra_length
# A bit whose change leaves the deflate stream sound: the same length, other bytes.
def changed_at(position, mask):
    data[position] ^= mask
    try:
        inflater = zlib.decompressobj(-15)
        result = inflater.decompress(bytes(data[start:start + last.compress_size]))
        if inflater.eof and len(result) == len(original) and result != original:
            return result
    except zlib.error:
        pass
    data[position] ^= mask
    return None

middle = start + last.compress_size // 2
positions = list(range(middle, start + last.compress_size)) + list(range(start, middle))
changed = next((result for position in positions for mask in (1, 2, 4, 8, 16, 32, 64, 128)
                for result in [changed_at(position, mask)] if result is not None), None)
if changed is None:
    sys.exit("change_last_entry: no bit of %s could be changed soundly" % last.filename)
crc = struct.pack("<I", zlib.crc32(changed))
data[last.header_offset + 14:last.header_offset + 18] = crc
offset = len(data) if local_only else directory
while data[offset:offset + 4] == b"PK\x01\x02":
    n, m, k = struct.unpack_from("<HHH", data, offset + 28)
    if data[offset + 46:offset + 46 + n].decode("utf-8") == last.orig_filename:
        data[offset + 16:offset + 20] = crc
    offset += 46 + n + m + k
if last.flag_bits & 0x08:
    descriptor = start + last.compress_size
    skip = 4 if data[descriptor:descriptor + 4] == b"PK\x07\x08" else 0
    data[descriptor + skip:descriptor + skip + 4] = crc
open(path, "wb").write(data)
if not local_only:
    with zipfile.ZipFile(path) as archive:
        if archive.read(last.orig_filename) != changed:
            sys.exit("change_last_entry: the changed entry does not read back")
print(last.orig_filename)
PY
}

# access_logged RUN_DIR PATH: nginx has answered a GET of PATH with 200.
access_logged() {
    grep -q "\"GET $2 HTTP/[0-9.]*\" 200 " "$1/access.log" 2>/dev/null
}

# package_requests RUN_DIR VERSION [STATUS]: how many GETs of VERSION's package nginx
# answered, or answered with STATUS.
package_requests() {
    grep "GET /download/duno/DUNO_$2.zip " "$1/access.log" 2>/dev/null | grep -c "\" ${3:-[0-9]*} " || true
}

# update_release FROM UPDATE_DIR VERSION SOUNDS_BYTES: UPDATE_DIR/release, a copy of the
# release at FROM with a new sound bank of SOUNDS_BYTES random bytes (it keeps its size in
# the package) and a readme naming VERSION; the engine and the rest stay as they are.
update_release() {
    mkdir -p "$2/www"
    cp -a "$1" "$2/release"
    head -c "$4" /dev/urandom >"$2/release/Windows/TavoSounds.pak"
    printf 'TAVO Studio %s\n' "$3" >"$2/release/Windows/Readme.txt"
}

# ---- the stick: a file system in an image file, mounted, with its label where Qt reads it.
# Sets STICK_ROOT (the mount point), STICK_DEVICE and STICK_KIND; on failure returns 1
# with the reason in STICK_PROBLEM.

STICK_ROOT=
STICK_DEVICE=
STICK_KIND=
STICK_PROBLEM=

stick_fail() {
    STICK_PROBLEM=$*
    return 1
}

# present_stick IMAGE LABEL SIZE_MIB MOUNT_DIR
present_stick() {
    local image=$1 label=$2 size=$3 mount_dir=$4
    rm -f "$image"
    truncate -s "${size}M" "$image"
    command -v mkfs.vfat >/dev/null || stick_fail "mkfs.vfat is missing (package dosfstools)" || return 1
    mkfs.vfat -n "$label" "$image" >/dev/null
    if [ "$(id -u)" -eq 0 ]; then
        present_stick_as_root "$image" "$label" "$mount_dir"
    else
        present_stick_with_udisks "$image" "$label"
    fi
}

present_stick_as_root() {
    local image=$1 label=$2 mount_dir=$3 device output
    output=$(losetup --find --show "$image" 2>&1) ||
        stick_fail "no loop device could be attached here ($output)" || return 1
    device=$output
    on_cleanup losetup -d "$device"
    mkdir -p "$mount_dir"
    on_cleanup rmdir "$mount_dir"
    if output=$(mount -t vfat -o "uid=$(id -u),gid=$(id -g),umask=022" "$device" "$mount_dir" 2>&1); then
        STICK_KIND="FAT (vfat, loop device $device)"
    elif command -v mount.exfat-fuse >/dev/null && [ -e /dev/fuse ]; then
        # Some kernels come without FAT; exFAT, the other stick file system, then runs
        # through FUSE on the same loop device.
        say "this kernel cannot mount FAT ($output); the stick is exFAT through FUSE instead"
        mkfs.exfat -L "$label" "$device" >/dev/null
        output=$(mount -t exfat-fuse "$device" "$mount_dir" 2>&1) ||
            stick_fail "neither FAT nor exFAT could be mounted here ($output)" || return 1
        STICK_KIND="exFAT (FUSE, loop device $device)"
    else
        stick_fail "this kernel cannot mount FAT ($output) and exFAT through FUSE is not available (packages exfat-fuse, exfatprogs)" || return 1
    fi
    on_cleanup unmount_stick "$mount_dir"
    STICK_DEVICE=$device
    STICK_ROOT=$mount_dir
    label_link "$label" "$device"
}

# withdraw_stick: the stick presented last is unmounted and detached, as if pulled out,
# so that another can take its label; the clean-up steps it registered find it gone.
withdraw_stick() {
    [ -n "$STICK_DEVICE" ] || return 0
    case $STICK_KIND in
        faulty*)
            withdraw_faulty_stick
            ;;
        *udisks*)
            udisksctl unmount --no-user-interaction -b "$STICK_DEVICE" >/dev/null 2>&1 || true
            udisksctl loop-delete --no-user-interaction -b "$STICK_DEVICE" >/dev/null 2>&1 || true
            ;;
        *)
            unmount_stick "$STICK_ROOT"
            losetup -d "$STICK_DEVICE" 2>/dev/null || true
            local link
            for link in /dev/disk/by-label/*; do
                [ -L "$link" ] && [ "$(readlink -f "$link")" = "$STICK_DEVICE" ] && rm -f "$link"
            done
            ;;
    esac
    STICK_DEVICE=
    STICK_ROOT=
}

unmount_stick() {
    local attempt
    for attempt in 1 2 3 4 5; do
        umount "$1" 2>/dev/null && return 0
        [ "$attempt" -lt 5 ] && sleep 1
    done
    umount -l "$1"
}

# Qt reads a volume's label from udev's /dev/disk/by-label links. Where udev runs it made
# the link already; elsewhere the link is made here and removed at exit.
label_link() {
    local label=$1 device=$2 link="/dev/disk/by-label/$1"
    if command -v udevadm >/dev/null && [ -d /run/udev ]; then
        udevadm settle --timeout=5 || true
    fi
    if [ -L "$link" ]; then
        [ "$(readlink -f "$link")" = "$device" ] ||
            stick_fail "$link already names another device, $(readlink -f "$link")" || return 1
        return 0
    fi
    if [ ! -d /dev/disk ]; then
        mkdir /dev/disk
        on_cleanup rmdir /dev/disk
    fi
    if [ ! -d /dev/disk/by-label ]; then
        mkdir /dev/disk/by-label
        on_cleanup rmdir /dev/disk/by-label
    fi
    ln -s "../../${device#/dev/}" "$link"
    on_cleanup rm -f "$link"
}

# A desktop user has no loop mounts of their own; udisks makes them and udev the label.
present_stick_with_udisks() {
    local image=$1 label=$2 output device mount_dir
    command -v udisksctl >/dev/null ||
        stick_fail "not root, and udisksctl (package udisks2) is not installed to attach the image" || return 1
    output=$(udisksctl loop-setup --no-user-interaction -f "$image" 2>&1) ||
        stick_fail "udisksctl could not attach the image ($output)" || return 1
    device=$(printf '%s\n' "$output" | grep -o '/dev/loop[0-9]*' | head -n 1)
    [ -n "$device" ] || stick_fail "udisksctl did not name a loop device ($output)" || return 1
    on_cleanup udisksctl loop-delete --no-user-interaction -b "$device"
    # A desktop may mount it by itself as soon as it appears.
    sleep 1
    mount_dir=$(findmnt -n -o TARGET --source "$device" 2>/dev/null | head -n 1 || true)
    if [ -z "$mount_dir" ]; then
        output=$(udisksctl mount --no-user-interaction -b "$device" 2>&1) ||
            stick_fail "udisksctl could not mount $device ($output)" || return 1
        mount_dir=$(findmnt -n -o TARGET --source "$device" | head -n 1)
    fi
    on_cleanup udisksctl unmount --no-user-interaction -b "$device"
    [ -L "/dev/disk/by-label/$label" ] ||
        stick_fail "udev made no /dev/disk/by-label/$label link for $device" || return 1
    STICK_KIND="FAT (vfat, loop device $device through udisks)"
    STICK_DEVICE=$device
    STICK_ROOT=$mount_dir
}

# shellcheck source=scripts/faulty-stick.sh
. "$root/scripts/faulty-stick.sh"

# Another mounted volume whose label starts with TAVO would be a second target; the
# installer takes the last one it sees, which might be someone's real stick.
other_tavo_volume() {
    local link name device
    for link in /dev/disk/by-label/*; do
        [ -L "$link" ] || continue
        name=$(basename "$link")
        case ${name^^} in
            TAVO*) ;;
            *) continue ;;
        esac
        device=$(readlink -f "$link")
        [ "$device" = "$STICK_DEVICE" ] && continue
        if findmnt -n --source "$device" >/dev/null 2>&1; then
            printf '%s (%s)\n' "$name" "$device"
            return 0
        fi
    done
    return 1
}

# ---- the installer on a display

# start_xvfb: a virtual display of its own; sets DISPLAY, ended at exit.
start_xvfb() {
    local display_file pid
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
    pid=$!
    on_cleanup stop_process "$pid"
    wait_until 10 test -s "$display_file" || { rm -f "$display_file"; say "Xvfb did not start" >&2; return 1; }
    DISPLAY=:$(head -n 1 "$display_file")
    export DISPLAY
    rm -f "$display_file"
}

stop_process() {
    local pid=$1
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait_until 5 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

INSTALLER_TITLE="TAVO Studio 6 USB online installer"
INSTALLER_PID=
INSTALLER_LOG=
INSTALLER_WINDOW=

# start_installer CASE_DIR [NAME=VALUE...]: the installer on DISPLAY, with the given
# environment, its temporary folder in CASE_DIR/tmp and its log in CASE_DIR/installer.log;
# ended at exit. The log's stage lines are how the click-through follows it.
start_installer() {
    local case_dir=$1
    shift
    INSTALLER_LOG=$case_dir/installer.log
    env TMPDIR="$case_dir/tmp" QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="default.debug=true" "$@" \
        "$INSTALLER_PROGRAM" >"$INSTALLER_LOG" 2>&1 &
    INSTALLER_PID=$!
    on_cleanup stop_process "$INSTALLER_PID"
}

installer_running() {
    kill -0 "$INSTALLER_PID" 2>/dev/null
}

# The log's line at which Install was clicked, set by the caller.
row_log_start=1

# The stage entries the installer logged since line FROM, each on one line, its lines
# joined by " | ": "STATUS / BUTTON".
stages_since() {
    tr -d '\r' <"$INSTALLER_LOG" | tail -n "+$1" | awk '
        /^stage: / { entry = substr($0, 8); open = 1 }
        open && !/^stage: / { entry = entry " | " $0 }
        open && / \/ [^\/]*$/ { print entry; open = 0 }'
}

# end_of_install: the entry with which the installation begun by the click at the log's
# line row_log_start ended: once the button read Cancel, the first that offers Install
# again, or the program.
end_of_install() {
    stages_since "$row_log_start" |
        awk '/ \/ Cancel$/ { running = 1; next } running && / \/ (Install|Start TAVO Studio)$/ { print; exit }'
}

install_ended() {
    [ -n "$(end_of_install)" ]
}

# press_start MARKER: presses "Start TAVO Studio", waits for the installer to end (its exit
# status in INSTALLER_STATUS) and for the program it started to write MARKER.
press_start() {
    press_button
    await_installer_end 30 || failure "the installer did not end after Start TAVO Studio"
    wait_until 20 test -s "$1" || true
}

# await_installer_end SECONDS: true once the installer has ended, its exit status then in
# INSTALLER_STATUS; false, INSTALLER_STATUS empty, while it still runs after SECONDS.
await_installer_end() {
    INSTALLER_STATUS=
    wait_until "$1" installer_ended || return 1
    wait "$INSTALLER_PID" && INSTALLER_STATUS=0 || INSTALLER_STATUS=$?
}

installer_ended() {
    ! installer_running
}

# window_titled TITLE: a visible window of that title is there; sets INSTALLER_WINDOW.
window_titled() {
    INSTALLER_WINDOW=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$INSTALLER_WINDOW" ]
}

# stage_reached "LABEL / BUTTON": the installer has logged that it shows this.
stage_reached() {
    # The Windows program ends its lines with carriage returns.
    tr -d '\r' <"$INSTALLER_LOG" | grep -qxF "stage: $1"
}

# press_button: the action button is the first widget of the window that takes the
# keyboard focus, so it has it once the window has the input focus; the space bar
# presses it wherever the layout put it.
press_button() {
    press_key space
}

# press_key KEYS: KEYS (xdotool's names) typed into the installer window.
press_key() {
    timeout 10 xdotool windowfocus --sync "$INSTALLER_WINDOW"
    timeout 10 xdotool key --clearmodifiers "$1"
}

# close_window WINDOW: what a window manager sends when the user clicks the window's close
# button (WM_DELETE_WINDOW); the virtual display has no window manager to send it.
close_window() {
    python3 - "$1" <<'PY'
import ctypes, sys
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("message", ClientMessage), ("size", ctypes.c_long * 24)]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("close_window: no display")
event = Event()
event.message.type = 33  # ClientMessage
event.message.window = int(sys.argv[1])
event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.message.format = 32
event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
sent = x11.XSendEvent(display, event.message.window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
sys.exit(0 if sent else 1)
PY
}

# A window whose program stopped answering can keep import waiting.
screenshot() {
    timeout 10 import -window "$1" "$2"
}

# show_tree DIR: the installed tree, one line a file, with sizes.
show_tree() {
    (cd "$1" && find . -mindepth 1 \( -type d -printf '%p/\n' \) -o \( -type f -printf '%p  (%s bytes)\n' \) | sort)
}

# ---- the end-to-end tests' report: each check counts once, a failure that stops the run
# shows the window and the installer's last log lines.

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

# failure WHAT: the run cannot go on. Needs case_dir.
failure() {
    say "  FAILED: $*"
    failed=$((failed + 1))
    say "  installer log (last lines):"
    tail -n 15 "$INSTALLER_LOG" | sed 's/^/    /'
    if [ -n "$INSTALLER_WINDOW" ] && installer_running; then
        screenshot "$INSTALLER_WINDOW" "$case_dir/failure.png" 2>/dev/null &&
            say "  window at the failure: $case_dir/failure.png"
    fi
    finish
    exit 1
}

# ---- an installation cut off half-way: the journal and the kit's pending files on the stick

# journal_state STICK: the state the installation journal on STICK records; fails without one.
journal_state() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["state"])' "$1/.tavo-install.json" 2>/dev/null
}

# half_written STICK FILE SIZE: FILE of the release is being extracted onto STICK, its
# pending copy (FILE.ck + 8 hex digits) holding some but not all of its SIZE bytes; that
# copy's size then in PENDING_SIZE.
half_written() {
    local pending
    PENDING_SIZE=
    for pending in "$1/$2".ck????????; do
        [ -f "$pending" ] || continue
        PENDING_SIZE=$(stat -c %s "$pending" 2>/dev/null) || continue
        [ "$PENDING_SIZE" -gt 0 ] && [ "$PENDING_SIZE" -lt "$3" ] && return 0
    done
    return 1
}

# ---- what the old installation leaves and takes (scripts/demo-release.sh old-installation)

STICK_USER_FILES=("Windows/settings.ini" "Songs/first song.tavo" "OSX/Read me first.txt")
STICK_OLD_ONLY=("Windows/Qt5Core.dll" "Windows/OLDSOUND.WAV" "Windows/platforms/qminimal.dll"
    "Windows/audio/old" "Windows/translations/qt_fr.qm" "OSX/TavoLive.app/Contents/Resources/old.icns")

# keep_user_files STICK: copies of the user's files in CASE_DIR/user-files. Needs case_dir.
keep_user_files() {
    local file
    for file in "${STICK_USER_FILES[@]}"; do
        mkdir -p "$case_dir/user-files/$(dirname "$file")"
        cp "$1/$file" "$case_dir/user-files/$file"
    done
}

# same_document RECORD LATEST: both hold the same package line object.
same_document() {
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["duno6"] != json.load(open(sys.argv[2]))["duno6"])' \
        "$1" "$2"
}

release_on() {
    diff -r "$case_dir/release" "$1" >"$case_dir/differences.txt"
}

# check_installed_release STICK NAME: the user's files survived, the old installation's
# own are gone, and once the user's files are set aside the stick holds exactly the
# release of CASE_DIR/release. Whatever else the run left there is removed first.
check_installed_release() {
    local stick=$1 name=$2 file
    for file in "${STICK_USER_FILES[@]}"; do
        check "the user's $file survived" cmp -s "$case_dir/user-files/$file" "$stick/$file"
    done
    for file in "${STICK_OLD_ONLY[@]}"; do
        check "the old installation's $file is gone" test ! -e "$stick/$file"
    done
    for file in "${STICK_USER_FILES[@]}"; do
        rm -f "$stick/$file"
    done
    rmdir "$stick/Songs"
    # The signed document it was installed from, which the next installation checks against.
    check "$name holds the signed document it was installed from" \
        same_document "$stick/.tavo-release.json" "$case_dir/www/download/latest.json"
    rm -f "$stick/.tavo-release.json"
    check "$name holds exactly the published release (diff -r)" release_on "$stick"
    sed 's/^/    /' "$case_dir/differences.txt" | head -n 20
}
