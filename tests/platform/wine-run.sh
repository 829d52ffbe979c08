#!/bin/sh
# ctest's emulator for the Windows test programs: wine-run.sh WINE PROGRAM [ARG...]
# The output goes through a file because wine's helper processes (services, the desktop
# process) inherit the standard handles and may outlive the program; ctest would wait
# for them to close its pipe.
wine=$1
shift
log="$(basename "$1").log"
"$wine" "$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
exit $status
