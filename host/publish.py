#!/usr/bin/env python3
"""Publishes a release on the download host.

    host/publish.py --key KEY_FILE [--serial N] RELEASE_DIR VERSION HOST_ROOT

RELEASE_DIR is laid out as on the stick (Autorun.inf, Windows/..., OSX/TavoLive.app/...).
HOST_ROOT is the folder nginx serves (it holds download/). The package goes to
download/duno/DUNO_<VERSION>.zip first; only once it is complete on disk does
download/latest.json name the new version, so no client is ever sent to a package that
is not there. Older packages are left in place: a client (or a cache) holding the previous
latest.json still finds the package it names. A package, once published, is never
replaced: a version whose package exists with other bytes is refused.

Every new latest.json carries a serial one above the current one's (a document without one
counts as 0), or N, which must be above it: installers refuse a document whose serial is
below one they have seen, so an older signed document cannot be served again.

KEY_FILE is the Ed25519 private key (PEM, host/make-signing-key.py makes one) that signs
the package's version, size and SHA-256 in latest.json. It is handed to the openssl tool
by name; its content is never read here nor printed.

Standard library and the openssl tool only, so it runs wherever the host's python3 does.
"""

import base64
import fcntl
import hashlib
import json
import os
import re
import stat
import subprocess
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
    prefix + digit for prefix in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"
}
# ZIP times cannot go below 1980; a release from a file system without times still packs.
ZIP_EPOCH = 315532800 + 86400  # 1980-01-02 UTC, clear of any time zone


# What an Ed25519 public key in DER (SubjectPublicKeyInfo) starts with; the 32 key bytes follow.
ED25519_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")


class PublishError(Exception):
    pass


def run_openssl(arguments, what):
    try:
        result = subprocess.run(["openssl", *arguments], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise PublishError("cannot run the openssl tool to %s: %s" % (what, error))
    if result.returncode != 0:
        # openssl's own message names the file and the fault, never key material.
        message = result.stderr.decode("utf-8", "replace").strip().splitlines()
        raise PublishError("openssl could not %s: %s" % (what, message[0] if message else "exit status %d" % result.returncode))
    return result.stdout


def public_key(key_file):
    """The base64 of the 32 bytes of the public half of the Ed25519 private key in key_file."""
    der = run_openssl(["pkey", "-in", key_file, "-pubout", "-outform", "DER"], "read the private key %s" % key_file)
    if len(der) != len(ED25519_DER_PREFIX) + 32 or not der.startswith(ED25519_DER_PREFIX):
        raise PublishError("%s is not an Ed25519 private key" % key_file)
    return base64.b64encode(der[len(ED25519_DER_PREFIX):]).decode("ascii")


def signed_text(serial, version, size, sha256):
    """What the signature covers; host/README.md describes it, the installer rebuilds it."""
    return ("tavo-package-v2\nline=%s\nserial=%d\nversion=%s\nsize=%d\nsha256=%s\n"
            % (LINE, serial, version, size, sha256)).encode("utf-8")


def sign(key_file, message):
    """The Ed25519 signature of message, base64."""
    # openssl 3.0 signs Ed25519 only from a file whose size it can read, not from a pipe.
    with tempfile.NamedTemporaryFile(prefix="tavo-signed-text.") as text:
        text.write(message)
        text.flush()
        signature = run_openssl(["pkeyutl", "-sign", "-inkey", key_file, "-rawin", "-in", text.name],
                                "sign with %s" % key_file)
    if len(signature) != 64:
        raise PublishError("openssl gave a signature of %d bytes, not 64" % len(signature))
    return base64.b64encode(signature).decode("ascii")


def file_digest(path):
    """Size and SHA-256 (hex) of the file, read in pieces."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as package:
        while True:
            block = package.read(1 << 20)
            if not block:
                break
            digest.update(block)
            size += len(block)
    return size, digest.hexdigest()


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


def write_atomically(target, write, before_rename=None):
    """write(out) fills a hidden temporary file beside target, which is flushed to disk and
    then renamed over target: a reader sees the old file or the new one, never a part.
    before_rename(path) sees the complete temporary file; if it fails, or returns False,
    target is untouched."""
    folder = os.path.dirname(target)
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fchmod(out.fileno(), 0o644)
            os.fsync(out.fileno())
        if before_rename and before_rename(temporary) is False:
            os.unlink(temporary)
            return
        os.rename(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    sync_folder(folder)


def write_package(entries, target, before_rename=None):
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

    write_atomically(target, write, before_rename)


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def read_document(path):
    """The current latest.json, checked: an object whose package line is an object."""
    document = {}
    if os.path.exists(path):
        with open(path, "rb") as existing:
            try:
                document = json.loads(existing.read().decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                raise PublishError("%s is not valid JSON (%s); fix it by hand, it is not replaced" % (path, error))
        if not isinstance(document, dict):
            raise PublishError("%s is not a JSON object; it is not replaced" % path)
    if not isinstance(document.get(LINE, {}), dict):
        raise PublishError('member "%s" of %s is not an object; it is not replaced' % (LINE, path))
    return document


def parse_serial(text):
    """The value of a serial: decimal digits without a leading zero, as the installer reads
    it (at most 18, so it fits its 64-bit integer); None otherwise."""
    if not isinstance(text, str) or not re.fullmatch(r"0|[1-9][0-9]{0,17}", text):
        return None
    return int(text)


def current_serial(document, path):
    """The serial of the package line of the current document; 0 without one (a document
    of before serials, or none)."""
    if "serial" not in document.get(LINE, {}):
        return 0
    serial = parse_serial(document[LINE]["serial"])
    if serial is None:
        raise PublishError('member "serial" of %s is not a string of decimal digits; it is not replaced' % path)
    return serial


def next_serial(current, requested):
    if requested is None:
        return current + 1
    if requested <= current:
        raise PublishError("serial %d is not above the current document's %d; installers that saw it would "
                           "refuse the new one" % (requested, current))
    return requested


def names_package(document, version, size, sha256):
    """Whether the document's package line already is this package, signed."""
    entry = document.get(LINE, {})
    return (entry.get("version") == version and entry.get("size") == str(size) and entry.get("sha256") == sha256
            and "signature" in entry and "serial" in entry)


def updated_document(document, release):
    """The document with the release's members in its package line, every other member
    kept as it was."""
    entry = document.get(LINE, {})
    entry.update(release)
    document[LINE] = entry
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def replace_document(path, content):
    write_atomically(path, lambda out: out.write(content))


def publish(release, version, host_root, key_file, serial=None):
    check_version(version)
    if serial is not None and parse_serial(str(serial)) is None:
        raise PublishError("serial %r is not a number from 0 up to 18 digits" % (serial,))
    if not os.path.isdir(host_root):
        raise PublishError("%s is not a folder (the host's document root)" % host_root)
    entries = release_entries(release)
    # A key that cannot sign stops the run before anything is packed.
    public_key(key_file)
    download = os.path.join(host_root, "download")
    packages = os.path.join(download, "duno")
    os.makedirs(packages, exist_ok=True)
    latest = os.path.join(download, "latest.json")
    # Two publishers at once would each keep the members they read and lose the other's.
    with open(os.path.join(download, ".publish.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Read before the package is written, so a broken document stops the run early.
        document = read_document(latest)
        new_serial = next_serial(current_serial(document, latest), serial)
        package = os.path.join(packages, "DUNO_%s.zip" % version)
        # Caches keep a package for an hour: one URL names one set of bytes for ever.
        existing = file_digest(package) if os.path.exists(package) else None
        signed = {}

        def sign_package(path):
            # The bytes on disk are what clients get; signed before the package is in place,
            # so a failed signature leaves an earlier package of this version as it was.
            size, sha256 = file_digest(path)
            if existing is not None and existing != (size, sha256):
                raise PublishError("%s already exists with other bytes (%d bytes, SHA-256 %s); a published "
                                   "package is never replaced: publish under a new version" % (package, *existing))
            if existing is not None and names_package(document, version, size, sha256) and serial is None:
                return False
            signed.update(serial=str(new_serial), version=version, size=str(size), sha256=sha256,
                          signature=sign(key_file, signed_text(new_serial, version, size, sha256)))
            # The same bytes stay the file they are: its time and its caches' validators too.
            return existing is None

        write_package(entries, package, sign_package)
        if signed:
            replace_document(latest, updated_document(document, signed))
    return package


def main(argv):
    arguments = argv[1:]
    serial = None
    if len(arguments) == 7 and arguments[2] == "--serial":
        serial = parse_serial(arguments[3])
        if serial is None:
            arguments = []
        del arguments[2:4]
    if len(arguments) != 5 or arguments[0] != "--key":
        print("usage: %s --key KEY_FILE [--serial N] RELEASE_DIR VERSION HOST_ROOT" % os.path.basename(argv[0]),
              file=sys.stderr)
        return 2
    key_file, release, version, host_root = arguments[1:]
    try:
        package = publish(release, version, host_root, key_file, serial)
    except (PublishError, OSError) as error:
        print("publish: %s" % error, file=sys.stderr)
        return 1
    print("published %s as %s" % (version, package))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
