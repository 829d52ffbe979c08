#!/bin/sh
# Runs a test program with TAVO_TEST_EXFAT_STICK naming a folder on an exFAT file system
# mounted for it, as a real stick's file system that ignores case; where this machine cannot
# mount one (root, FUSE, exfat-fuse), the program runs without it and skips those rows.
set -u
work=$(mktemp -d)
mounted=
device=
cleanup() {
    if [ -n "$mounted" ]; then
        umount "$work/mnt" 2>/dev/null || fusermount -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt"
    fi
    [ -z "$device" ] || losetup -d "$device"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
if [ "$(id -u)" = 0 ] && [ -e /dev/fuse ] && command -v losetup >/dev/null && command -v mount.exfat-fuse >/dev/null && command -v mkfs.exfat >/dev/null; then
    mkdir "$work/mnt"
    # FUSE's exFAT takes a block device: a loop device onto the image.
    if truncate -s 64M "$work/image" && mkfs.exfat -L TAVOCASE "$work/image" >/dev/null 2>&1 &&
        device=$(losetup -f --show "$work/image" 2>/dev/null) &&
        mount.exfat-fuse "$device" "$work/mnt" >/dev/null 2>&1; then
        mounted=1
        TAVO_TEST_EXFAT_STICK="$work/mnt/stick"
        export TAVO_TEST_EXFAT_STICK
    else
        echo "on-exfat-stick: no exFAT file system could be mounted here"
    fi
else
    echo "on-exfat-stick: mounting exFAT needs root, /dev/fuse, exfat-fuse and exfatprogs"
fi
"$@"
