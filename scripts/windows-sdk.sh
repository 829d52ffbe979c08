#!/usr/bin/env bash
# Builds what the Windows program needs, from Debian's own source packages, with the
# posix-thread mingw-w64 compiler: OpenSSL (Qt's TLS backend that honours our own CA, and
# the signature check), libzip on mingw-w64's zlib, and Qt base. Once per machine: the
# prefix lives in a system cache folder, keyed by the source versions and the options, and
# a finished prefix is reused. A prefix can be packed into an archive and restored from
# one on another machine, which saves the hour the build takes.
# Usage: scripts/windows-sdk.sh              prints the prefix on its last line
#        scripts/windows-sdk.sh --cached     the same if it is there already, else exit 3
#        scripts/windows-sdk.sh --from FILE  restores FILE (with FILE.sha256 beside it) into
#                                            the cache after checking it; exit 4 if refused
#        scripts/windows-sdk.sh --pack FILE  packs the finished prefix into FILE and FILE.sha256
#        scripts/windows-sdk.sh --pattern    prints the name a prefix of this checkout has,
#                                            with * for the libzip and OpenSSL versions
# Environment: TAVO_WINDOWS_SDK_CACHE (default /var/cache/tavo-windows-sdk);
#              TAVO_WINDOWS_SDK_REBUILD=1 builds afresh where apt offers newer sources
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAVO_WINDOWS_SDK_CACHE:-/var/cache/tavo-windows-sdk}
jobs=$(nproc)

mode=build
archive=
case "${1:-}" in
"") ;;
--cached | --pattern) mode=${1#--} ;;
--from | --pack)
    mode=${1#--}
    archive=${2:?"windows-sdk: $1 needs a file"}
    ;;
*)
    sed -n 's/^# Usage: /  /p; s/^#        /  /p' "$0" >&2
    exit 2
    ;;
esac

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

# Every version apt knows of a source package, newest first: a mirror may not hold the newest.
source_versions() {
    apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru
}

if [ "$mode" = build ]; then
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
fi

# Qt's cross build takes its moc, rcc and uic from the host's Qt, which must be the same.
qt_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev 2>/dev/null) ||
    { echo "windows-sdk: qt6-base-dev is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
if [ "$mode" = build ] && ! source_versions qt6-base | grep -qxF "$qt_version"; then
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
    # What users download: the libraries built for size, without the parts the program
    # and its tests never use (documents, image files, animations, dialogs, DTLS).
    -DFEATURE_optimize_size=ON
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
    -DFEATURE_pdf=OFF -DFEATURE_textodfwriter=OFF -DFEATURE_textmarkdownreader=OFF
    -DFEATURE_textmarkdownwriter=OFF -DFEATURE_movie=OFF -DFEATURE_sessionmanager=OFF
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=OFF
    -DFEATURE_colordialog=OFF -DFEATURE_fontdialog=OFF -DFEATURE_wizard=OFF -DFEATURE_mdiarea=OFF
    -DFEATURE_calendarwidget=OFF -DFEATURE_datetimeedit=OFF
    -DFEATURE_dtls=OFF
)
zip_options=(
    -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
)
# Built for size too, without engines, compression, DTLS and the ciphers and formats TLS
# with today's hosts and the signature check never use.
ssl_options=(mingw64 shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- -Os
    no-legacy no-engine no-comp no-dtls no-srtp no-srp no-ct no-cms no-ts
    no-idea no-camellia no-seed no-bf no-cast no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool
    no-aria no-sm2 no-sm3 no-sm4 no-ec2m)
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

# The folder a prefix of these sources and options has; versions may carry ~ + :.
prefix_name() {
    local name="qt$1-zip$2-ssl$3-$key"
    echo "${name//[~+:]/_}"
}

# finished_prefix: the finished prefix of the host's Qt and these options, one whose
# sources apt still offers first; empty if there is none. Says so where apt has moved on.
finished_prefix() {
    local marker qt_built zip_built ssl_built stale=
    for marker in "$cache"/qt*-"$key"/.complete; do
        [ -f "$marker" ] || continue
        read -r qt_built zip_built ssl_built <"$marker"
        [ "$qt_built" = "$qt_version" ] || continue
        [ "$(basename "${marker%/.complete}")" = "$(prefix_name "$qt_built" "$zip_built" "$ssl_built")" ] || continue
        if source_versions libzip | grep -qxF "$zip_built" && source_versions openssl | grep -qxF "$ssl_built"; then
            echo "${marker%/.complete}"
            return
        fi
        stale=${marker%/.complete}
    done
    [ -n "$stale" ] || return 0
    read -r _ zip_built ssl_built <"$stale/.complete"
    if [ -z "$(source_versions libzip)" ]; then
        echo "windows-sdk: using $(basename "$stale"), built from libzip $zip_built and OpenSSL $ssl_built" \
            "(apt lists no source packages to compare with)" >&2
    else
        echo "windows-sdk: using $(basename "$stale"), built from libzip $zip_built and OpenSSL $ssl_built;" \
            "apt now offers libzip $(source_versions libzip | head -1) and OpenSSL $(source_versions openssl | head -1)" >&2
    fi
    if [ "$mode" = build ] && [ "${TAVO_WINDOWS_SDK_REBUILD:-}" = 1 ]; then
        return 0
    fi
    echo "$stale"
}

# refuse REASON: an archive that is not this checkout's prefix is never used.
refuse() {
    echo "windows-sdk: $archive refused: $1; nothing restored" >&2
    exit 4
}

# restore: checks the archive and moves its prefix into the cache in one rename.
restore() {
    local started=$SECONDS sum listing top
    [ -f "$archive" ] || refuse "no such file"
    [ -f "$archive.sha256" ] || refuse "no $(basename "$archive").sha256 beside it"
    "${as_root[@]}" mkdir -p "$cache"
    staging=$("${as_root[@]}" mktemp -d "$cache/.restore.XXXXXX")
    [ ${#as_root[@]} -eq 0 ] || "${as_root[@]}" chown "$(id -u):$(id -g)" "$staging"
    trap 'rm -rf "${staging:?}"' EXIT
    # The copy is what is checked and unpacked, so the file cannot change in between.
    cp "$archive" "$staging/archive.tar.zst"
    sum=$(sha256sum <"$staging/archive.tar.zst" | cut -c1-64)
    [ "$sum" = "$(head -c 64 "$archive.sha256")" ] || refuse "its SHA-256 is not the one in $(basename "$archive").sha256"
    zstd -q -dc "$staging/archive.tar.zst" >"$staging/archive.tar" 2>/dev/null || refuse "it is not a zstd archive"
    listing=$(tar --quoting-style=escape -tvf "$staging/archive.tar") || refuse "it is not a tar archive"
    # Files and folders only: a link or a device could point out of the cache.
    if grep -qv '^[-d]' <<<"$listing"; then
        refuse "it holds something other than files and folders: $(grep -v '^[-d]' <<<"$listing" | head -1)"
    fi
    tar --quoting-style=escape -tf "$staging/archive.tar" >"$staging/names"
    top=$(cut -d/ -f1 "$staging/names" | sort -u)
    [ "$(wc -l <<<"$top")" -eq 1 ] || refuse "it holds more than one folder at its top: $(echo $top | cut -c1-200)"
    if grep -qE '^/|(^|/)\.\.(/|$)' "$staging/names"; then
        refuse "a name in it leaves its folder: $(grep -E '^/|(^|/)\.\.(/|$)' "$staging/names" | head -1)"
    fi
    case "$top" in
    *-"$key") ;;
    *) refuse "$top was built with other options or another recipe (this checkout's key is $key)" ;;
    esac
    # shellcheck disable=SC2254 # the name's pattern, its * for the versions
    case "$top" in
    $(prefix_name "$qt_version" '*' '*')) ;;
    *) refuse "$top was built for another Qt (this machine's host Qt is $qt_version)" ;;
    esac
    tar -C "$staging" --no-same-owner -xf "$staging/archive.tar"
    local qt_built zip_built ssl_built
    [ -f "$staging/$top/.complete" ] || refuse "$top has no .complete marker: its build did not finish"
    read -r qt_built zip_built ssl_built <"$staging/$top/.complete"
    [ "$(prefix_name "$qt_built" "$zip_built" "$ssl_built")" = "$top" ] ||
        refuse "its .complete marker ($qt_built $zip_built $ssl_built) does not match its name $top"
    # The prefix's files name the folder it was built in.
    grep -qF "$cache/$top" "$staging/$top/share/tavo/toolchain.cmake" 2>/dev/null ||
        refuse "$top was not built in $cache/$top, the only place its files work"
    rm -rf "${cache:?}/$top"
    mv "$staging/$top" "$cache/$top"
    rm -rf "$staging"
    trap - EXIT
    echo "windows-sdk: restored $top from $(basename "$archive") in $((SECONDS - started)) s" >&2
    echo "$cache/$top"
}

case $mode in
pattern)
    prefix_name "$qt_version" '*' '*'
    exit 0
    ;;
from)
    restore
    exit 0
    ;;
pack)
    prefix=$(finished_prefix)
    [ -n "$prefix" ] || { echo "windows-sdk: no finished prefix to pack (scripts/windows-sdk.sh builds it)" >&2; exit 3; }
    mkdir -p "$(dirname "$archive")"
    tar -C "$cache" -cf - "$(basename "$prefix")" | zstd -q -19 -T0 -f -o "$archive"
    (cd "$(dirname "$archive")" && sha256sum "$(basename "$archive")" >"$(basename "$archive").sha256")
    echo "windows-sdk: packed $(basename "$prefix") into $archive"
    exit 0
    ;;
esac

prefix=$(finished_prefix)
if [ -n "$prefix" ]; then
    echo "windows-sdk: reusing $prefix"
    echo "$prefix"
    exit 0
fi

if [ "$mode" = cached ]; then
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

prefix="$cache/$(prefix_name "$qt_version" "$zip_version" "$ssl_version")"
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
