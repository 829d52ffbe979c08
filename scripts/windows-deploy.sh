#!/usr/bin/env bash
# Gathers what the Windows program needs beside it, as windeployqt would for this layout,
# and zips the folder: the file a user downloads.
# Usage: scripts/windows-deploy.sh BUILD_DIR SDK_PREFIX DIST_DIR
#   makes DIST_DIR/tavo-installer/ and DIST_DIR/tavo-installer-win64.zip
set -euo pipefail
build=$1
sdk=$2
dist=$3
objdump=x86_64-w64-mingw32-objdump
compiler=x86_64-w64-mingw32-g++-posix

folder=$dist/tavo-installer
rm -rf "$folder" "$dist/tavo-installer-win64.zip"
mkdir -p "$folder"
program=$(find "$build" -name tavo-installer.exe -not -path "$dist/*" -print -quit)
[ -n "$program" ] || { echo "windows-deploy: no tavo-installer.exe in $build" >&2; exit 1; }
cp "$program" "$folder/"

# Plugins Qt loads by name: the platform, the native style, the TLS backends.
for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll \
    tls/qopensslbackend.dll tls/qschannelbackend.dll; do
    mkdir -p "$folder/$(dirname "$plugin")"
    cp "$sdk/plugins/$plugin" "$folder/$plugin"
done
# Qt's OpenSSL backend loads these at run time; the signature check links libcrypto.
cp "$sdk/bin/libssl-3-x64.dll" "$sdk/bin/libcrypto-3-x64.dll" "$folder/"

# Every DLL a file imports that is not Windows' own comes from these folders.
search=("$sdk/bin")
for dll in libstdc++-6.dll libwinpthread-1.dll zlib1.dll; do
    path=$("$compiler" -print-file-name="$dll")
    [ "$path" = "$dll" ] || search+=("$(dirname "$path")")
done
search+=(/usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin)

# Import names are case-insensitive, as on Windows.
find_dll() {
    find "${search[@]}" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null | grep .
}

# Imports are followed until no file brings a new one.
queue=()
while IFS= read -r -d '' file; do queue+=("$file"); done < <(find "$folder" -iname '*.dll' -print0 -o -iname '*.exe' -print0)
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
        [ -e "$folder/$name" ] && continue
        if source=$(find_dll "$name"); then
            cp "$source" "$folder/$name"
            queue+=("$folder/$name")
        fi
    done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

(cd "$dist" && find tavo-installer -type f | LC_ALL=C sort | zip -q -X -@ tavo-installer-win64.zip)
echo "windows-deploy: $dist/tavo-installer-win64.zip ($(find "$folder" -type f | wc -l) files)"
