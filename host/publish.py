#!/usr/bin/env python3
"""Publishes a release on the download host.

    host/publish.py RELEASE_DIR VERSION HOST_ROOT

RELEASE_DIR is laid out as on the stick (Autorun.inf, Windows/..., OSX/TavoLive.app/...).
HOST_ROOT is the folder nginx serves (it holds download/). The package goes to
download/duno/DUNO_<VERSION>.zip first; only once it is complete on disk does
download/latest.json name the new version, so no client is ever sent to a package that
is not there. Older packages are left in place: a client (or a cache) holding the previous
latest.json still finds the package it names.

Standard library only, so it runs wherever the host's python3 does.
"""

import fcntl
import json
import os
import re
import stat
import sys
import tempfile
import time
import zipfile

LINE = "duno6"
VERSION_PATTERN = re.compile(r"[0-9A-Za-z][0-9A-Za-z._+-]{0,63}")
# The installer starts this file; a release without it cannot work.
PROGRAM = "Windows/TavoStudio.exe"
# What Windows cannot hold in a name; the installer refuses a package that has any.
FORBIDDEN_CHARACTERS = set('<>:"/\\|?*')
RESERVED_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    prefix + digit for prefix in ("COM", "LPT") for digit in "123456789"
}
# ZIP times cannot go below 1980; a release from a file system without times still packs.
ZIP_EPOCH = 315532800 + 86400  # 1980-01-02 UTC, clear of any time zone


class PublishError(Exception):
    pass


def check_version(version):
    if not VERSION_PATTERN.fullmatch(version) or ".." in version:
        raise PublishError(
            "version %r is not a plain release name (letters, digits and . _ + -, "
            "at most 64, starting with a letter or digit, no \"..\")" % version
        )


def name_problem(name):
    """Why a file or folder name cannot go into a package, or None."""
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        return "a control character"
    bad = sorted(set(name) & FORBIDDEN_CHARACTERS)
    if bad:
        return "the character %r, which Windows does not allow" % bad[0]
    if name.endswith(".") or name.endswith(" "):
        return "a trailing dot or space, which Windows drops"
    base = name.split(".", 1)[0].rstrip(" ").upper()
    if base in RESERVED_NAMES:
        return "a reserved Windows device name"
    return None


def release_entries(release):
    """(entry name, path, is folder) for the whole tree, folders before their content,
    siblings in name order, so the same tree always gives the same archive."""
    entries = []
    folded = {}

    def walk(folder, prefix):
        with os.scandir(folder) as it:
            children = sorted(it, key=lambda entry: entry.name)
        for child in children:
            relative = prefix + child.name
            problem = name_problem(child.name)
            if problem:
                raise PublishError("%s: the name has %s" % (relative, problem))
            # Windows and FAT do not tell a.dll from A.DLL; one would overwrite the other.
            key = relative.casefold()
            if key in folded:
                raise PublishError("%s and %s differ only in case" % (folded[key], relative))
            folded[key] = relative
            mode = os.lstat(child.path).st_mode
            if stat.S_ISDIR(mode):
                entries.append((relative + "/", child.path, True))
                walk(child.path, relative + "/")
            elif stat.S_ISREG(mode):
                entries.append((relative, child.path, False))
            elif stat.S_ISLNK(mode):
                raise PublishError("%s is a symbolic link; a package holds files and folders only" % relative)
            else:
                raise PublishError("%s is not a regular file or folder" % relative)

    if not os.path.isdir(release):
        raise PublishError("%s is not a folder" % release)
    walk(release, "")
    names = {name for name, _, _ in entries}
    if PROGRAM not in names:
        raise PublishError("%s has no %s, the program the installer starts" % (release, PROGRAM))
    return entries


def zip_time(path):
    # SOURCE_DATE_EPOCH gives byte-identical packages from identical trees.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        return time.gmtime(max(int(epoch), ZIP_EPOCH))[:6]
    return time.localtime(max(os.stat(path).st_mtime, ZIP_EPOCH))[:6]


def write_atomically(target, write):
    """write(out) fills a hidden temporary file beside target, which is flushed to disk and
    then renamed over target: a reader sees the old file or the new one, never a part."""
    folder = os.path.dirname(target)
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fchmod(out.fileno(), 0o644)
            os.fsync(out.fileno())
        os.rename(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    sync_folder(folder)


def write_package(entries, target):
    """The archive, renamed into place once complete."""
    def write(out):
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
            for name, path, is_folder in entries:
                info = zipfile.ZipInfo(name, date_time=zip_time(path))
                info.create_system = 3  # Unix: the mode bits below mean what they say
                if is_folder:
                    info.external_attr = ((stat.S_IFDIR | 0o755) << 16) | 0x10
                    archive.writestr(info, b"")
                    continue
                executable = os.stat(path).st_mode & stat.S_IXUSR
                info.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                size = os.path.getsize(path)
                # Large files need ZIP64 headers, decided before the data is written.
                with open(path, "rb") as source, archive.open(info, "w", force_zip64=size > 0x7FFFFFFF) as sink:
                    while True:
                        block = source.read(1 << 20)
                        if not block:
                            break
                        sink.write(block)

    write_atomically(target, write)


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def updated_document(path, version):
    """latest.json naming version, with every other member kept as it was."""
    document = {}
    if os.path.exists(path):
        with open(path, "rb") as existing:
            try:
                document = json.loads(existing.read().decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                raise PublishError("%s is not valid JSON (%s); fix it by hand, it is not replaced" % (path, error))
        if not isinstance(document, dict):
            raise PublishError("%s is not a JSON object; it is not replaced" % path)
    entry = document.get(LINE, {})
    if not isinstance(entry, dict):
        raise PublishError('member "%s" of %s is not an object; it is not replaced' % (LINE, path))
    entry["version"] = version
    document[LINE] = entry
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def replace_document(path, content):
    write_atomically(path, lambda out: out.write(content))


def publish(release, version, host_root):
    check_version(version)
    if not os.path.isdir(host_root):
        raise PublishError("%s is not a folder (the host's document root)" % host_root)
    entries = release_entries(release)
    download = os.path.join(host_root, "download")
    packages = os.path.join(download, "duno")
    os.makedirs(packages, exist_ok=True)
    latest = os.path.join(download, "latest.json")
    # Two publishers at once would each keep the members they read and lose the other's.
    with open(os.path.join(download, ".publish.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Read before the package is written, so a broken document stops the run early.
        document = updated_document(latest, version)
        package = os.path.join(packages, "DUNO_%s.zip" % version)
        write_package(entries, package)
        replace_document(latest, document)
    return package


def main(argv):
    if len(argv) != 4:
        print("usage: %s RELEASE_DIR VERSION HOST_ROOT" % os.path.basename(argv[0]), file=sys.stderr)
        return 2
    try:
        package = publish(argv[1], argv[2], argv[3])
    except (PublishError, OSError) as error:
        print("publish: %s" % error, file=sys.stderr)
        return 1
    print("published %s as %s" % (argv[2], package))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
