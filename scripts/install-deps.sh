#!/usr/bin/env bash
# Installs what building and testing the installer needs on Debian 12.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    # libzip's CMake config names its tools too, and fails where they are missing.
    libzip-dev libssl-dev zipcmp zipmerge ziptool zip unzip libarchive-tools
    openssl python3
    xvfb xauth xdotool x11-apps
    mingw-w64 wine wine64
    nginx curl dosfstools exfatprogs exfat-fuse imagemagick x11-utils time zstd osslsigncode
    # The caching edge in front of nginx in the end-to-end run through an edge (host/edge).
    trafficserver
    # The faulty stick of the fault and slow-stick runs (tests/devices); only the library:
    # Debian's fuse3 tools would replace the fuse that exfat-fuse needs.
    libfuse3-dev
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
