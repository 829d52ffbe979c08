#!/usr/bin/env bash
# The GUI thread's longest gap during a whole installation and during the start's recovery
# (bench/gui_gap_bench, headless, against the test HTTPS server): builds it in an already
# configured build folder, runs it with the installer's log kept apart, and prints its
# key=value lines. The installer logs a line per file it sets aside: on a terminal that
# would be timed too.
#
# Usage: bench/gui-gap-bench.sh [BUILD_DIR [gui_gap_bench ARGUMENTS...]]
#        (default build/release; e.g. bench/gui-gap-bench.sh build/release --files 20000 --size 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[ $# -eq 0 ] || shift
cmake --build "$build" --target gui_gap_bench >/dev/null
log=$(mktemp "${TMPDIR:-/tmp}/gui-gap-bench.XXXXXX.log")
if ! "$build/bench/gui_gap_bench" "$@" 2>"$log"; then
    tail -n 40 "$log" >&2
    echo "gui_gap_bench failed; its log: $log" >&2
    exit 1
fi
rm -f "$log"
