#!/bin/sh
# Runs a Windows test program under wine in a prefix of its own, with drive letters onto
# folders that carry the labels and serials given. wine takes in a prefix's drives and
# their labels only when its server starts, so the shared prefix, whose server runs for
# the whole test run, cannot be given any.
#   wine-drives.sh WINE WINESERVER PREFIX PROGRAM LETTER:LABEL:SERIAL...
# The program is passed the same LETTER:LABEL:SERIAL arguments.
set -eu
wine=$1 wineserver=$2 prefix=$3 program=$4
shift 4
WINEPREFIX=$prefix
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
log="$(basename "$program").log"
# Output goes through files: wine's helper processes inherit the standard handles and may
# outlive the program.
mkdir -p "$prefix"
if [ ! -d "$prefix/drive_c/windows" ]; then
    "$wine" wineboot --init >"$log" 2>&1 </dev/null || true
fi
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
test -d "$prefix/dosdevices" || { cat "$log"; echo "wine-drives: no wine prefix could be made" >&2; exit 1; }
trap '"$wineserver" -k 2>/dev/null || true' EXIT

for drive in "$@"; do
    letter=$(printf '%s' "${drive%%:*}" | tr 'A-Z' 'a-z')
    rest=${drive#*:}
    folder="$prefix/drives/$letter"
    rm -rf "$folder"
    mkdir -p "$folder"
    # wine reads a folder drive's label and serial from these files.
    printf '%s\n' "${rest%%:*}" >"$folder/.windows-label"
    printf '%s\n' "${rest#*:}" >"$folder/.windows-serial"
    ln -sfn "$folder" "$prefix/dosdevices/$letter:"
done

status=0
"$wine" "$program" "$@" >"$log" 2>&1 </dev/null || status=$?
cat "$log"
exit $status
