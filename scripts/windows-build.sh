#!/usr/bin/env bash
# Builds the Windows program and its test programs against the Windows dependencies
# (scripts/windows-sdk.sh builds those once per machine), then gathers the program with
# what it needs into DIST_DIR/tavo-installer/ and zips it as
# DIST_DIR/tavo-installer-win64.zip, the file a user downloads.
# Usage: scripts/windows-build.sh [OPTION...] [BUILD_DIR [DIST_DIR]] [CMAKE_OPTION...]
#   defaults build/windows and dist; CMake options such as -DTAVO_DOWNLOAD_HOST=... as on Linux.
#   A build without -DTAVO_PACKAGE_PUBLIC_KEY=... is refused: it would install packages
#   without checking them.
#   --development           builds without a package key all the same, for tests only
#   --sign CERT_PEM KEY_PEM signs the program and the DLLs it ships (Authenticode, SHA-256)
#                           with this certificate (and its chain) and key
#   --sign-pass-file FILE   the key's passphrase, read from FILE
#   --timestamp URL         a time-stamping authority's URL, so the signature outlives the certificate
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
development=
sign_cert= sign_key= sign_pass= timestamp=
while [ $# -gt 0 ]; do
    case $1 in
    --development) development=1 ;;
    --sign)
        sign_cert=${2:?"--sign needs a certificate and a key"}
        sign_key=${3:?"--sign needs a certificate and a key"}
        shift 2
        ;;
    --sign-pass-file) sign_pass=${2:?"--sign-pass-file needs a file"}; shift ;;
    --timestamp) timestamp=${2:?"--timestamp needs a URL"}; shift ;;
    *) break ;;
    esac
    shift
done
build=build/windows
dist=dist
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then dist=$1; shift; fi
for file in "$sign_cert" "$sign_key" "$sign_pass"; do
    [ -z "$file" ] || [ -r "$file" ] || { echo "windows-build: cannot read $file" >&2; exit 1; }
done
if [ -n "$sign_cert" ] && ! command -v osslsigncode >/dev/null; then
    echo "windows-build: signing needs osslsigncode (apt-get install osslsigncode)" >&2
    exit 1
fi
mkdir -p "$build" "$dist"
build=$(cd "$build" && pwd)
dist=$(cd "$dist" && pwd)

sdk=$("$root/scripts/windows-sdk.sh" | tail -1)
# CMake reads a folder's toolchain once: one configured with other dependencies would go
# on building against those, so it starts afresh.
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/windows-sdk.txt" 2>/dev/null)" != "$sdk" ]; then
    echo "windows-build: $build was configured with other Windows dependencies; configuring it afresh"
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
echo "$sdk" >"$build/windows-sdk.txt"
# Qt's own wrapper loads the toolchain Qt was built with, which also finds libzip and OpenSSL.
"$sdk/bin/qt-cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
# The key may come from this call or from an earlier one into the same folder.
if [ -z "$development" ] && ! grep -q '^TAVO_PACKAGE_PUBLIC_KEY:[A-Z]*=.' "$build/CMakeCache.txt"; then
    echo "windows-build: no package key: -DTAVO_PACKAGE_PUBLIC_KEY=... (host/make-signing-key.py prints it)." >&2
    echo "  A program built without one installs any package the host serves; --development builds" >&2
    echo "  one all the same, for tests only." >&2
    exit 1
fi
cmake --build "$build" -j "$(nproc)"
TAVO_SIGN_CERT=$sign_cert TAVO_SIGN_KEY=$sign_key TAVO_SIGN_PASS_FILE=$sign_pass TAVO_SIGN_TIMESTAMP=$timestamp \
    "$root/scripts/windows-deploy.sh" "$build" "$sdk" "$dist"
