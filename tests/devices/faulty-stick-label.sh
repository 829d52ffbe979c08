#!/usr/bin/env bash
# The faulty stick as the installer finds it: presented by scripts/faulty-stick.sh, Qt must
# read its label and list it as ready and writable, and the installer's drive search must
# take it; once withdrawn, no volume may carry its label.
#
# Usage: faulty-stick-label.sh FAULTYSTICK_PROGRAM STICK_LABEL_CHECK_PROGRAM
# Where no faulty stick can be mounted (root, /dev/fuse) it says why and is skipped (77).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
. "$root/scripts/demo-lib.sh"
FAULTYSTICK_PROGRAM=$1
check_program=$2
label=TAVOLABELCHECK

if problem=$(faulty_stick_problem); then
    say "faulty-stick-label: skipped: $problem"
    exit 77
fi
install_cleanup_traps
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-faulty-label.XXXXXX")
on_cleanup rm -rf "$work"
if other=$(other_tavo_volume); then
    say "faulty-stick-label: skipped: another TAVO volume is mounted, $other"
    exit 77
fi
present_faulty_stick "$work" "$label" || { say "FAILED: $STICK_PROBLEM"; exit 1; }
stick=$STICK_ROOT
say "presented: $STICK_KIND at $stick"
"$check_program" "$stick" "$label"
withdraw_faulty_stick
"$check_program" --absent "$work/stick" "$label"
