#!/usr/bin/env bash
# Gathers what the Windows program needs, as windeployqt would, and zips the folder: the
# file a user downloads. The folder's top holds the program and a README; Qt, the
# compiler's runtime and the plugins sit in runtime/, found through the program's manifest
# (a private assembly) and its built-in qt.conf. OpenSSL stays beside the program: Qt's
# OpenSSL backend loads it from the program's own folder or the system's, nowhere else.
# Every shipped binary is stripped of its symbols and, given a certificate, signed.
# Usage: scripts/windows-deploy.sh BUILD_DIR SDK_PREFIX DIST_DIR
#   Environment (scripts/windows-build.sh sets it): TAVO_SIGN_CERT and TAVO_SIGN_KEY, PEM
#   files to sign with; TAVO_SIGN_PASS_FILE, the key's passphrase; TAVO_SIGN_TIMESTAMP, a URL.
#   makes DIST_DIR/tavo-installer/ and DIST_DIR/tavo-installer-win64.zip
set -euo pipefail
build=$1
sdk=$2
dist=$3
objdump=x86_64-w64-mingw32-objdump
strip=x86_64-w64-mingw32-strip
compiler=x86_64-w64-mingw32-g++-posix

folder=$dist/tavo-installer
runtime=$folder/runtime
rm -rf "$folder" "$dist/tavo-installer-win64.zip"
mkdir -p "$runtime"
program=$(find "$build" -name tavo-installer.exe -not -path "$dist/*" -print -quit)
[ -n "$program" ] || { echo "windows-deploy: no tavo-installer.exe in $build" >&2; exit 1; }
cp "$program" "$folder/"

# Plugins Qt loads by name: the platform, the native style, the TLS backends (OpenSSL's,
# which honours the program's own CA, and Schannel where OpenSSL cannot be loaded). The
# program reads no image files, so no image format plugin.
for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll \
    tls/qopensslbackend.dll tls/qschannelbackend.dll; do
    mkdir -p "$runtime/plugins/$(dirname "$plugin")"
    cp "$sdk/plugins/$plugin" "$runtime/plugins/$plugin"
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
shipped() {
    find "$folder" "$runtime" -maxdepth 1 -iname "$1" -print -quit | grep -q .
}

# Imports are followed until no file brings a new one.
queue=()
while IFS= read -r -d '' file; do queue+=("$file"); done < <(find "$folder" -iname '*.dll' -print0 -o -iname '*.exe' -print0)
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
        shipped "$name" && continue
        if source=$(find_dll "$name"); then
            cp "$source" "$runtime/$name"
            queue+=("$runtime/$name")
        fi
    done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

# Every program file of the folder, each followed by a NUL.
binaries() {
    find "$folder" -type f \( -iname '*.dll' -o -iname '*.exe' \) -print0
}
binaries | xargs -0 "$strip" --strip-all

# Authenticode, after the last change to the binaries: Windows then names the maker
# instead of warning of an unknown program.
if [ -n "${TAVO_SIGN_CERT:-}" ]; then
    sign_options=(-certs "$TAVO_SIGN_CERT" -key "$TAVO_SIGN_KEY" -h sha256 -n "TAVO USB online installer")
    [ -z "${TAVO_SIGN_PASS_FILE:-}" ] || sign_options+=(-readpass "$TAVO_SIGN_PASS_FILE")
    [ -z "${TAVO_SIGN_TIMESTAMP:-}" ] || sign_options+=(-ts "$TAVO_SIGN_TIMESTAMP")
    signed=0
    while IFS= read -r -d '' file; do
        osslsigncode sign "${sign_options[@]}" -in "$file" -out "$file.signed" >/dev/null ||
            { rm -f "$file.signed"; echo "windows-deploy: signing $file failed" >&2; exit 1; }
        mv "$file.signed" "$file"
        signed=$((signed + 1))
    done < <(binaries)
    echo "windows-deploy: signed $signed files"
fi

# The private assembly the program's manifest names: the DLLs directly in runtime/.
{
    printf '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
    printf '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\r\n'
    printf '  <assemblyIdentity type="win32" name="runtime" version="1.0.0.0" processorArchitecture="amd64"/>\r\n'
    find "$runtime" -maxdepth 1 -iname '*.dll' -printf '%f\n' | LC_ALL=C sort |
        while read -r dll; do printf '  <file name="%s"/>\r\n' "$dll"; done
    printf '</assembly>\r\n'
} >"$runtime/runtime.manifest"

read -r qt_built zip_built ssl_built <"$sdk/.complete"
sed 's/$/\r/' >"$folder/README.txt" <<TEXT
TAVO USB online installer

Installs the current TAVO Studio onto your TAVO USB stick: it downloads the release from
the maker's download host, checks its signature, removes the previous installation from
the stick (your own files stay) and unpacks the new one.

1. Plug in the TAVO stick.
2. Start tavo-installer.exe and click Install.
3. When it says "Installer ready.", click Start TAVO Studio.

The runtime folder holds what the installer needs to run; keep it beside the program.
Built with Qt base $qt_built, libzip $zip_built and OpenSSL $ssl_built, from Debian's
source packages.
TEXT

(cd "$dist" && find tavo-installer -type f | LC_ALL=C sort | zip -q -9 -X -@ tavo-installer-win64.zip)
echo "windows-deploy: $dist/tavo-installer-win64.zip ($(find "$folder" -type f | wc -l) files," \
    "$(stat -c %s "$dist/tavo-installer-win64.zip") bytes)"
