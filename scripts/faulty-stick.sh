# shellcheck shell=bash
# The STICK_ variables are results for the caller, set here and read there.
# shellcheck disable=SC2034
# A stick of our own that can lie: tests/devices/faultystick (a FUSE pass-through onto a
# folder, every read and write through it) mounted with a volume label Qt reads. Sourced by
# scripts/demo-lib.sh, whose clean-up and STICK_ variables it shares.
#
# Qt 6.4 takes a mount's label from the /dev/disk/by-label link whose target is the mount's
# source, and only where that source is a device node: the mount's source is a node made
# here, carrying the FUSE mount's own device number (as later Qt versions compare those).

# FAULTYSTICK_PROGRAM: the faultystick binary (built as the CMake target faultystick).
FAULTYSTICK_PROGRAM=${FAULTYSTICK_PROGRAM:-}
STICK_PID=
STICK_NODE=
STICK_STATS=
STICK_BACKING=

# faulty_stick_problem: why no faulty stick can be presented here; false when one can.
faulty_stick_problem() {
    if [ "$(id -u)" -ne 0 ]; then
        say "a faulty stick needs root (its label is a device node and a link in /dev)"
    elif [ ! -c /dev/fuse ]; then
        say "a faulty stick needs /dev/fuse"
    elif [ -z "$FAULTYSTICK_PROGRAM" ] || [ ! -x "$FAULTYSTICK_PROGRAM" ]; then
        say "faultystick is not built${FAULTYSTICK_PROGRAM:+ at $FAULTYSTICK_PROGRAM} (it needs libfuse3-dev)"
    else
        return 1
    fi
}

# present_faulty_stick DIR LABEL [FAULTYSTICK OPTIONS...]: the options go to faultystick as
# they are (--write-rate, --open-units N --unit-size BYTES, ...). DIR/backing (kept when it is
# there, so a stick can be mounted again over what it held) mounted at DIR/stick, its
# statistics in DIR/stats, its messages in DIR/faultystick.log. An empty LABEL: no label,
# for a caller that hands the folder to the installer itself. Sets STICK_ROOT,
# STICK_DEVICE (the mount's source: the node where it has a label), STICK_KIND, STICK_PID,
# STICK_STATS and STICK_BACKING; on failure returns 1 with the reason in STICK_PROBLEM.
present_faulty_stick() {
    local dir=$1 label=$2 problem node='' number
    shift 2
    if problem=$(faulty_stick_problem); then
        stick_fail "$problem" || return 1
    fi
    [ -z "$label" ] || node=/dev/faultystick-$label
    if [ -n "$node" ] && [ -e "$node" ]; then
        ! findmnt -n --source "$node" >/dev/null 2>&1 ||
            stick_fail "another faulty stick with the label $label is mounted ($node)" || return 1
        # Left by a run killed hard.
        [ "$(readlink -f "/dev/disk/by-label/$label")" != "$node" ] || rm -f "/dev/disk/by-label/$label"
        rm -f "$node"
    fi
    mkdir -p "$dir/backing" "$dir/stick"
    STICK_BACKING=$(cd "$dir/backing" && pwd)
    STICK_STATS=$(cd "$dir" && pwd)/stats
    rm -f "$STICK_STATS"
    "$FAULTYSTICK_PROGRAM" --stats "$STICK_STATS" "$@" "$STICK_BACKING" "$dir/stick" -f \
        -o "fsname=${node:-faultystick},subtype=faultystick" >"$dir/faultystick.log" 2>&1 &
    STICK_PID=$!
    on_cleanup stop_faulty_stick "$dir/stick" "$STICK_PID"
    if ! wait_until 10 mountpoint -q "$dir/stick"; then
        stick_fail "faultystick did not mount: $(tail -n 3 "$dir/faultystick.log")" || return 1
    fi
    number=$(mountpoint -d "$dir/stick")
    STICK_ROOT=$(cd "$dir/stick" && pwd)
    STICK_KIND="faulty stick (faultystick through FUSE, device $number${*:+, $*})"
    STICK_NODE=$node
    STICK_DEVICE=${node:-faultystick}
    [ -n "$node" ] || return 0
    mknod -m 600 "$node" b "${number%%:*}" "${number##*:}"
    on_cleanup rm -f "$node"
    label_link "$label" "$node"
}

# stop_faulty_stick MOUNT_DIR PID: unmounted, and its program ended, so that its last
# statistics are written.
stop_faulty_stick() {
    if mountpoint -q "$1"; then
        unmount_stick "$1"
    fi
    wait_until 10 eval "! kill -0 $2 2>/dev/null" || stop_process "$2"
    wait "$2" 2>/dev/null || true
}

# withdraw_faulty_stick: the faulty stick presented last is unmounted, its program ended and
# its node and label link removed; its backing folder stays.
withdraw_faulty_stick() {
    [ -n "$STICK_DEVICE" ] || return 0
    stop_faulty_stick "$STICK_ROOT" "$STICK_PID"
    if [ -n "$STICK_NODE" ]; then
        local link
        for link in /dev/disk/by-label/*; do
            [ -L "$link" ] && [ "$(readlink -f "$link")" = "$STICK_NODE" ] && rm -f "$link"
        done
        rm -f "$STICK_NODE"
    fi
    STICK_DEVICE=
    STICK_NODE=
    STICK_ROOT=
    STICK_PID=
}

# unmount_faulty_sticks_under DIR: faulty sticks a run killed hard left mounted below DIR.
unmount_faulty_sticks_under() {
    local target
    { findmnt -rn -t fuse.faultystick -o TARGET || true; } | while read -r target; do
        case $target in
            "$1"/*) umount "$target" 2>/dev/null || umount -l "$target" ;;
        esac
    done
}

# faulty_stick_stat NAME: one figure of the faulty stick's statistics as they are now: the
# program writes them when it gets SIGUSR1.
faulty_stick_stat() {
    if kill -0 "$STICK_PID" 2>/dev/null; then
        : >"$STICK_STATS.asked"
        kill -USR1 "$STICK_PID"
        # Written again once it is newer than the request.
        wait_until 5 test "$STICK_STATS" -nt "$STICK_STATS.asked" || true
    fi
    sed -n "s/^$1=//p" "$STICK_STATS"
}
