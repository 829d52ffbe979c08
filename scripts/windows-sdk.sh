#!/usr/bin/env bash
# Builds what the Windows program needs, from Debian's own source packages, with the
# posix-thread mingw-w64 compiler: OpenSSL (Qt's TLS backend that honours our own CA, and
# the signature check), libzip on mingw-w64's zlib, and Qt base. Once per machine: the
# prefix lives in a system cache folder, keyed by the source versions and the options, and
# a finished prefix is reused.
# Usage: scripts/windows-sdk.sh           prints the prefix on its last line
#        scripts/windows-sdk.sh --cached  the same if it is built already, else exit 3
# Environment: TAVO_WINDOWS_SDK_CACHE (default /var/cache/tavo-windows-sdk)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAVO_WINDOWS_SDK_CACHE:-/var/cache/tavo-windows-sdk}
jobs=$(nproc)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

packages=(
    dpkg-dev cmake ninja-build perl python3 pkg-config
    mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
    qt6-base-dev qt6-base-dev-tools
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

# Source packages need a deb-src entry beside each deb one.
sources=/etc/apt/sources.list.d/debian.sources
need_update=
if [ -f "$sources" ] && grep -q '^Types: deb$' "$sources"; then
    "${as_root[@]}" sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
    need_update=1
elif [ ! -f "$sources" ] && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        "${as_root[@]}" tee /etc/apt/sources.list.d/tavo-deb-src.list >/dev/null
    need_update=1
fi
if [ -n "$need_update" ] || [ ${#missing[@]} -gt 0 ] || ! apt-cache showsrc qt6-base >/dev/null 2>&1; then
    "${as_root[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Every version apt knows of a source package, newest first: a mirror may not hold the newest.
source_versions() {
    apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -Vru
}

# Qt's cross build takes its moc, rcc and uic from the host's Qt, which must be the same.
qt_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
if ! source_versions qt6-base | grep -qxF "$qt_version"; then
    echo "windows-sdk: no source package for the host's Qt $qt_version" >&2
    exit 1
fi

qt_options=(
    -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    # -DFEATURE_opengl=OFF alone leaves dynamic OpenGL on, which does not compile here.
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF
    -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF
    # Debian's source leaves out the tablet header the Windows platform plugin includes.
    -DFEATURE_tabletevent=OFF
    -DFEATURE_schannel=ON -DINPUT_openssl=runtime
)
zip_options=(
    -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
)
ssl_options=(mingw64 shared no-tests --cross-compile-prefix=x86_64-w64-mingw32-)
# OpenSSL reads its configuration, engines and modules from folders compiled in: on a
# user's machine those must be folders only administrators can write, never this
# machine's prefix ("/var/..." is a folder any user may create on the current drive).
ssl_windows_dir="C:/Program Files/Common Files/SSL"
ssl_folders=(OPENSSLDIR="$ssl_windows_dir" ENGINESDIR="$ssl_windows_dir/engines-3"
    MODULESDIR="$ssl_windows_dir/ossl-modules")

# Raise when a change to the steps below changes what lands in the prefix.
recipe=1
key=$(printf '%s\n' "$recipe" "${qt_options[*]}" "${zip_options[*]}" "${ssl_options[*]}" "${ssl_folders[*]}" \
    "$(cat "$root/cmake/windows-sdk-toolchain.cmake")" | sha256sum | cut -c1-12)

# A finished prefix of these options whose sources apt still offers is reused.
for done_marker in "$cache"/*-"$key"/.complete; do
    [ -f "$done_marker" ] || continue
    read -r qt_built zip_built ssl_built <"$done_marker"
    if [ "$qt_built" = "$qt_version" ] && source_versions libzip | grep -qxF "$zip_built" &&
        source_versions openssl | grep -qxF "$ssl_built"; then
        echo "windows-sdk: reusing ${done_marker%/.complete}"
        echo "${done_marker%/.complete}"
        exit 0
    fi
done

if [ "${1:-}" = "--cached" ]; then
    echo "windows-sdk: not built on this machine yet (scripts/windows-sdk.sh builds it)" >&2
    exit 3
fi

started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-windows-sdk.XXXXXX")
trap '[ $? -eq 0 ] && rm -rf "$work" || echo "windows-sdk: logs kept in $work" >&2' EXIT
chmod 755 "$work"
cd "$work"

# fetch_source PACKAGE [VERSION]: the newest version the mirror serves (or VERSION),
# unpacked here; prints the version.
fetch_source() {
    local version
    for version in ${2:-$(source_versions "$1")}; do
        if apt-get source -qq "$1=$version" >"fetch-$1.log" 2>&1; then
            echo "$version"
            return 0
        fi
        rm -rf ./*"${version#*:}"* 2>/dev/null || true
    done
    cat "fetch-$1.log" >&2
    return 1
}
source_dir() {
    find . -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1
}
ssl_version=$(fetch_source openssl)
zip_version=$(fetch_source libzip)
fetch_source qt6-base "$qt_version" >/dev/null

prefix="$cache/qt$qt_version-zip$zip_version-ssl$ssl_version-$key"
prefix=${prefix//[~+:]/_}
"${as_root[@]}" mkdir -p "$cache"
"${as_root[@]}" rm -rf "$prefix"
"${as_root[@]}" mkdir -p "$prefix"
[ ${#as_root[@]} -eq 0 ] || "${as_root[@]}" chown "$(id -u):$(id -g)" "$prefix"

# The toolchain file lives in the prefix: Qt's own toolchain file loads it from there.
mkdir -p "$prefix/share/tavo"
toolchain="$prefix/share/tavo/toolchain.cmake"
sed "s|@TAVO_WINDOWS_SDK@|$prefix|g" "$root/cmake/windows-sdk-toolchain.cmake" >"$toolchain"

echo "windows-sdk: OpenSSL $ssl_version"
ssl_dir=$(source_dir openssl)
# The openssl tool comes too: the Windows test programs make their certificates with it.
(cd "$ssl_dir" && ./Configure "${ssl_options[@]}" --prefix="$prefix" --libdir=lib &&
    make -j "$jobs" "${ssl_folders[@]}" build_sw && make install_sw) >"$work/openssl-build.log" 2>&1 ||
    { tail -40 "$work/openssl-build.log" >&2; exit 1; }

echo "windows-sdk: libzip $zip_version"
zip_dir=$(source_dir libzip)
cmake -S "$zip_dir" -B zip-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${zip_options[@]}" >/dev/null
cmake --build zip-build -j "$jobs" >/dev/null
cmake --install zip-build >/dev/null

echo "windows-sdk: Qt base $qt_version (the long part)"
qt_dir=$(source_dir qt6-base)
cmake -S "$qt_dir" -B qt-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
    -DOPENSSL_ROOT_DIR="$prefix" "${qt_options[@]}" >qt-configure.log 2>&1 ||
    { tail -40 qt-configure.log >&2; exit 1; }
grep -E 'Schannel|OpenSSL' qt-configure.log | head -6 || true
cmake --build qt-build -j "$jobs" >qt-build.log 2>&1 || { tail -40 qt-build.log >&2; exit 1; }
cmake --install qt-build >/dev/null

echo "$qt_version $zip_version $ssl_version" >"$prefix/.complete"
echo "windows-sdk: built in $((SECONDS - started)) s"
echo "$prefix"
