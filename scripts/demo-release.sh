#!/usr/bin/env bash
# Sample trees for the demonstration and the end-to-end test.
#
#   scripts/demo-release.sh release DIR VERSION [PAYLOAD_KIB]
#       A small release laid out as on the stick. Windows/TavoStudio.exe is a shell
#       script: when started it writes Windows/TavoStudio.ran with the folder it was
#       started in. PAYLOAD_KIB (default 256) sizes its largest DLL, random bytes.
#   scripts/demo-release.sh old-installation DIR
#       What an older installation and its user left on a stick: files the new release
#       replaces, files only the old one had, and the user's own files, which stay.
set -euo pipefail

die() {
    echo "demo-release: $*" >&2
    exit 1
}

# file PATH [CONTENT]: PATH with CONTENT, or with random bytes when SIZE (KiB) is set.
file() {
    mkdir -p "$(dirname "$1")"
    if [ -n "${size:-}" ]; then
        head -c "$((size * 1024))" /dev/urandom >"$1"
    else
        printf '%s\n' "${2:-$1}" >"$1"
    fi
}

release() {
    local dir=$1 version=$2 payload=${3:-256}
    [ ! -e "$dir" ] || die "$dir exists already"
    mkdir -p "$dir"
    cd "$dir"
    printf '%s\r\n' "[autorun]" "open=Windows\\TavoStudio.exe" "icon=Windows\\tavo.ico" \
        "label=TAVO Studio $version" >Autorun.inf
    mkdir -p Windows
    cat >Windows/TavoStudio.exe <<EOF
#!/bin/sh
# Stands in for TAVO Studio $version in the sample release: records that it ran and where.
pwd >TavoStudio.ran
if [ -n "\${TAVO_DEMO_MESSAGE:-}" ] && command -v xmessage >/dev/null 2>&1; then
    folder=\$(pwd)
    # Away from the stick, so the stick can be unmounted while the message shows.
    cd / && xmessage -center -timeout 10 "TAVO Studio $version started from \$folder" >/dev/null 2>&1 &
fi
EOF
    chmod 755 Windows/TavoStudio.exe
    local name
    for name in Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Network.dll; do
        size=24 file "Windows/$name"
    done
    size=$payload file Windows/TavoEngine.dll
    size=4 file Windows/tavo.ico
    size=16 file Windows/Click.WAV
    file Windows/Readme.txt "TAVO Studio $version"
    size=8 file Windows/platforms/qwindows.dll
    size=8 file Windows/audio/qtaudio_windows.dll
    size=8 file Windows/mediaservice/dsengine.dll
    size=8 file Windows/multimedia/ffmpegmediaplugin.dll
    size=8 file Windows/tls/qschannelbackend.dll
    file Windows/translations/qt_de.qm "qt_de $version"
    file Windows/translations/tavo_de.qm "tavo_de $version"
    size=8 file Windows/styles/qwindowsvistastyle.dll
    # An empty folder: the package carries folders as entries of their own.
    mkdir -p Windows/presets
    file OSX/TavoLive.app/Contents/Info.plist "<plist><dict><key>CFBundleVersion</key><string>$version</string></dict></plist>"
    size=32 file OSX/TavoLive.app/Contents/MacOS/TavoLive
    size=4 file OSX/TavoLive.app/Contents/Resources/tavo.icns
    size=16 file OSX/TavoLive.app/Contents/Frameworks/QtCore.framework/Versions/A/QtCore
}

old_installation() {
    local dir=$1
    mkdir -p "$dir"
    cd "$dir"
    file Autorun.inf "[autorun] old"
    mkdir -p Windows
    printf '%s\n' '#!/bin/sh' 'pwd >TavoStudio.old-ran' >Windows/TavoStudio.exe
    chmod 755 Windows/TavoStudio.exe
    # The release replaces this one in place: the removal leaves it.
    file Windows/Readme.txt "TAVO Studio, an older version"
    # Only the old installation had these; the removal must take them.
    file Windows/Qt5Core.dll
    file Windows/OLDSOUND.WAV
    file Windows/tavo.ico
    file Windows/platforms/qwindows.dll
    file Windows/platforms/qminimal.dll
    file Windows/audio/old/qtaudio_old.dll
    file Windows/translations/qt_fr.qm
    file OSX/TavoLive.app/Contents/MacOS/TavoLive
    file OSX/TavoLive.app/Contents/Resources/old.icns
    # The user's own files, outside everything the removal touches.
    file Windows/settings.ini "[user] theme=dark"
    file "Songs/first song.tavo" "the user's song"
    file "OSX/Read me first.txt" "the user's note"
}

case ${1:-} in
    release)
        [ $# -ge 3 ] || die "usage: $0 release DIR VERSION [PAYLOAD_KIB]"
        release "$2" "$3" "${4:-256}"
        ;;
    old-installation)
        [ $# -eq 2 ] || die "usage: $0 old-installation DIR"
        old_installation "$2"
        ;;
    *)
        die "usage: $0 release|old-installation ..."
        ;;
esac
