#!/usr/bin/env python3
"""A release shaped like the studio's, for the installation benchmark.

    bench/install_release.py SIZE_MIB OUT_DIR [SEED]
    bench/install_release.py --older SIZE_MIB OUT_DIR [SEED]
    bench/install_release.py --update PERCENT FROM_DIR OUT_DIR [SEED]

About SIZE_MIB in all: half of it sound samples (random bytes, which do not compress),
half program files whose bytes deflate about as well as machine code does (roughly 2.5:1),
spread over the folders a real installation has: the Windows program with its DLLs,
plugin and runtime folders and translations, and the macOS bundle. The same size and
seed give the same tree.

--older makes a release the one of SIZE_MIB had replaced: the same paths, and not one file
alike (another seed, 5 unless given, and each text file a line longer), so that an
installation over it writes every file and fetches the whole package.

--update makes the next release of FROM_DIR in OUT_DIR: a copy in which some of the largest
files, about PERCENT of the release's bytes, have new content of their own kind (samples
new random bytes of the same size, program files new code a little longer or shorter), as
an update that rebuilds a few of them. It prints each changed file's path and old and new
size, one per line, tab-separated.
"""

import os
import random
import shutil
import sys

MIB = 1 << 20


def code_block(rng, size):
    # Short tokens drawn with a skewed frequency, as instructions and operands are;
    # deflate finds matches within its 32 KiB window, as it does in real binaries.
    tokens = [rng.randbytes(rng.randint(2, 7)) for _ in range(400)]
    weights = [1.0 / (rank + 1) ** 1.0 for rank in range(len(tokens))]
    parts = []
    length = 0
    while length < size:
        chunk = rng.choices(tokens, weights, k=4096)
        noise = rng.randbytes(2048)
        for index, token in enumerate(chunk):
            parts.append(token)
            if index % 16 == 0:
                parts.append(noise[index // 16:index // 16 + 1])
        length = sum(map(len, parts))
    return b"".join(parts)[:size]


class Writer:
    def __init__(self, root, rng, older=False):
        self.root = root
        self.rng = rng
        self.older = older
        # Program files are cut from one large block at random places; repeats farther
        # apart than deflate's window gain nothing, so the ratio stays that of the block.
        self.code = code_block(rng, 8 * MIB)
        self.written = 0

    def path(self, relative):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def program(self, relative, size):
        with open(self.path(relative), "wb") as out:
            left = size
            while left:
                piece = min(left, 1 * MIB)
                start = self.rng.randrange(0, len(self.code) - piece + 1)
                out.write(self.code[start:start + piece])
                left -= piece
        self.written += size

    def sample(self, relative, size):
        with open(self.path(relative), "wb") as out:
            left = size
            while left:
                piece = min(left, 4 * MIB)
                out.write(self.rng.randbytes(piece))
                left -= piece
        self.written += size

    def text(self, relative, content):
        data = content.encode()
        if self.older:
            # Even the small texts differ, so that no file of the older release is kept.
            data += b"\r\n"
        with open(self.path(relative), "wb") as out:
            out.write(data)
        self.written += len(data)


def spread(rng, total, count, low=0.3):
    """count sizes adding up to total, none below low times the mean."""
    shares = [low + rng.random() for _ in range(count)]
    scale = total / sum(shares)
    sizes = [int(share * scale) for share in shares]
    sizes[-1] += total - sum(sizes)
    return sizes


def generate(size_mib, out, seed, older=False):
    rng = random.Random(seed)
    total = size_mib * MIB
    w = Writer(out, rng, older)
    w.text("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\nicon=Windows\\tavo.ico\r\n")

    program_bytes = total // 2
    sample_bytes = total - program_bytes

    # Windows build: about 70 % of the program files.
    windows = int(program_bytes * 0.7)
    w.program("Windows/TavoStudio.exe", windows // 6)
    dlls = ["Qt6Core", "Qt6Gui", "Qt6Widgets", "Qt6Network", "Qt6Multimedia", "Qt6Qml", "Qt6Quick",
            "Qt6Svg", "Qt6Xml", "Qt6OpenGL", "libcrypto-3-x64", "libssl-3-x64", "d3dcompiler_47",
            "opengl32sw", "vcruntime140", "vcruntime140_1", "msvcp140", "msvcp140_1", "concrt140"]
    dlls += ["Tavo%s" % name for name in ("Engine", "Dsp", "Midi", "Mixer", "Sampler", "Synth", "Fx",
                                          "Browser", "Project", "Render", "Cloud", "Usb")]
    dlls += ["plugin_%02d" % index for index in range(40)]
    folder_names = {"platforms": ["qwindows", "qminimal", "qoffscreen"],
                    "audio": ["qtaudio_windows", "qtaudio_wasapi"],
                    "mediaservice": ["dsengine", "qtmedia_audioengine", "wmfengine"],
                    "multimedia": ["ffmpegmediaplugin", "windowsmediaplugin"],
                    "tls": ["qschannelbackend", "qopensslbackend", "qcertonlybackend"],
                    "styles": ["qwindowsvistastyle"],
                    "imageformats": ["qgif", "qico", "qjpeg", "qsvg", "qtiff", "qwebp"]}
    plugins = ["%s/%s.dll" % (folder, name) for folder, names in folder_names.items() for name in names]
    files = ["Windows/%s.dll" % name for name in dlls] + ["Windows/" + path for path in plugins]
    for relative, size in zip(files, spread(rng, windows - windows // 6, len(files))):
        w.program(relative, size)
    for language in ("de", "fr", "es", "it", "ja", "ko", "nl", "pl", "pt", "ru", "sv", "zh_CN"):
        w.program("Windows/translations/qt_%s.qm" % language, 60 * 1024)
        w.program("Windows/translations/tavo_%s.qm" % language, 40 * 1024)
    w.program("Windows/tavo.ico", 64 * 1024)
    for index in range(6):
        w.sample("Windows/Sound%02d.wav" % index, 256 * 1024)
    w.text("Windows/qt.conf", "[Paths]\r\nPlugins=.\r\n")
    os.makedirs(os.path.join(out, "Windows", "presets"), exist_ok=True)

    # macOS bundle: the rest of the program files.
    mac = program_bytes - windows
    w.program("OSX/TavoLive.app/Contents/MacOS/TavoLive", mac // 5)
    frameworks = ["QtCore", "QtGui", "QtWidgets", "QtNetwork", "QtMultimedia", "QtQml", "QtSvg"]
    for name, size in zip(frameworks, spread(rng, mac - mac // 5, len(frameworks))):
        w.program("OSX/TavoLive.app/Contents/Frameworks/%s.framework/Versions/A/%s" % (name, name), size)
    w.text("OSX/TavoLive.app/Contents/Info.plist", "<plist><dict></dict></plist>\n")
    w.program("OSX/TavoLive.app/Contents/Resources/tavo.icns", 128 * 1024)

    # Sound library, shared by both builds: files of a few MiB each.
    count = max(4, sample_bytes // (3 * MIB))
    for index, size in enumerate(spread(rng, sample_bytes, count)):
        w.sample("Windows/sounds/%s/%03d.wav" % (("drums", "keys", "bass", "fx")[index % 4], index), size)
    return w.written


def release_files(root):
    """(size, path relative to root) of every file below root."""
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            files.append((os.path.getsize(path), os.path.relpath(path, root).replace(os.sep, "/")))
    return files


def update(percent, source, out, seed):
    """The changed files as (path, old size, new size)."""
    shutil.copytree(source, out, symlinks=True)
    files = release_files(out)
    total = sum(size for size, _ in files)
    budget = total * percent / 100
    # Largest first, none over a third of the budget, so that a few files share it, program files
    # and samples in turn; stop once within a tenth of it.
    kinds = [sorted(((size, relative) for size, relative in files
                     if relative.endswith(".wav") == sample and size <= budget / 3),
                    key=lambda item: (-item[0], item[1])) for sample in (False, True)]
    chosen = []
    taken = 0
    turn = 0
    while taken < budget * 0.9 and any(kinds):
        candidates = kinds[turn % 2] or kinds[(turn + 1) % 2]
        size, relative = candidates.pop(0)
        if taken + size <= budget * 1.1:
            chosen.append((relative, size))
            taken += size
            turn += 1
    rng = random.Random(seed)
    w = Writer(out, rng)
    changed = []
    for relative, size in chosen:
        os.remove(w.path(relative))
        if relative.endswith(".wav"):
            w.sample(relative, size)
            new_size = size
        else:
            new_size = size + rng.randint(-size // 100, size // 100)
            w.program(relative, new_size)
        changed.append((relative, size, new_size))
    return changed


def main(argv):
    if len(argv) >= 2 and argv[1] == "--update":
        if len(argv) not in (5, 6):
            print("usage: %s --update PERCENT FROM_DIR OUT_DIR [SEED]" % argv[0], file=sys.stderr)
            return 2
        percent, source, out = float(argv[2]), argv[3], argv[4]
        if os.path.exists(out):
            print("%s exists already" % out, file=sys.stderr)
            return 1
        for relative, old, new in update(percent, source, out, int(argv[5]) if len(argv) == 6 else 7):
            print("%s\t%d\t%d" % (relative, old, new))
        return 0
    older = len(argv) >= 2 and argv[1] == "--older"
    if older:
        argv = argv[:1] + argv[2:]
    if len(argv) not in (3, 4):
        print("usage: %s [--older] SIZE_MIB OUT_DIR [SEED]\n       %s --update PERCENT FROM_DIR OUT_DIR [SEED]"
              % (argv[0], argv[0]), file=sys.stderr)
        return 2
    size, out = int(argv[1]), argv[2]
    if os.path.exists(out):
        print("%s exists already" % out, file=sys.stderr)
        return 1
    written = generate(size, out, int(argv[3]) if len(argv) == 4 else (5 if older else 6), older)
    print("release: %d MiB in %s" % (written // MIB, out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
