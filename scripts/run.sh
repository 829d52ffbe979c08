#!/usr/bin/env bash
# Installs what it needs, builds the installer and starts it. Without a display it runs on
# a virtual one and saves a screenshot of its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/run -j "$(nproc)"

program=build/run/app/tavo-installer
if [ -n "${DISPLAY:-}" ]; then
    exec "$program"
fi

shot=build/run/installer.png
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1" & pid=$!
    sleep 5
    xwd -root -silent | convert xwd:- "$2" 2>/dev/null || xwd -root -silent -out "${2%.png}.xwd"
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
' _ "$program" "$shot"
echo "installer ran on a virtual display; screenshot: $shot"
