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

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# ---- the download host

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

# start_host RUN_DIR PORT CERTS_DIR ROOT: nginx on 127.0.0.1:PORT, stopped at exit.
start_host() {
    local run=$1 port=$2 certs=$3 www=$4
    "$root/host/local-nginx.sh" start "$run" "$port" "$certs/server.pem" "$certs/server.key" "$www"
    on_cleanup "$root/host/local-nginx.sh" stop "$run"
}

# access_logged RUN_DIR PATH: nginx has answered a GET of PATH with 200.
access_logged() {
    grep -q "\"GET $2 HTTP/[0-9.]*\" 200 " "$1/access.log" 2>/dev/null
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

installer_window() {
    xdotool search --onlyvisible --name "^$INSTALLER_TITLE\$" 2>/dev/null | head -n 1
}

# The action button sits at the lower right, left of the banner: 78x20 pixels, 139 from
# the right edge and 25 from the bottom. The window widens with a long install location,
# so the place is taken from its size each time.
button_geometry() {
    local WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$1" | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
    button_left=$((WIDTH - 217))
    button_top=$((HEIGHT - 44))
}

# What the action button looks like right now, as a hash of its pixels.
button_look() {
    button_geometry "$1"
    import -window "$1" -crop "78x20+$button_left+$button_top" +repage rgb:- 2>/dev/null | md5sum | cut -d' ' -f1
}

click_button() {
    button_geometry "$1"
    xdotool mousemove --window "$1" "$((button_left + 39))" "$((button_top + 10))" click 1
}

screenshot() {
    import -window "$1" "$2"
}

# tree_installed RELEASE STICK: every file and folder of RELEASE is on STICK, same bytes.
tree_installed() {
    local release=$1 stick=$2 path
    while IFS= read -r -d '' path; do
        if [ -d "$release/$path" ]; then
            [ -d "$stick/$path" ] || return 1
        else
            cmp -s "$release/$path" "$stick/$path" || return 1
        fi
    done < <(cd "$release" && find . -mindepth 1 -print0)
}

# show_tree DIR: the installed tree, one line a file, with sizes.
show_tree() {
    (cd "$1" && find . -mindepth 1 \( -type d -printf '%p/\n' \) -o \( -type f -printf '%p  (%s bytes)\n' \) | sort)
}
