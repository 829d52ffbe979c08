#!/usr/bin/env python3
"""Publishes a release on the download host.

    host/publish.py --key KEY_FILE [--serial N] [--format v2|v3] [--check-url URL_PREFIX [--ca-file CA_FILE]]
                    [--purge-cmd CMD] RELEASE_DIR VERSION HOST_ROOT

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

Beside each package goes download/duno/DUNO_<VERSION>.manifest.json, which lists every entry
of the package with its hashes and byte range; its size and SHA-256 are signed too
(tavo-package-v3). --format v2 signs as before, without a manifest, for tests of old documents.

--check-url checks that the new package is served where clients fetch it before
latest.json is switched; --purge-cmd tells an edge to drop its copy of latest.json once it
is (host/README.md, "Behind an edge or a cache"; --help lists the options).

Standard library and the openssl tool only, so it runs wherever the host's python3 does.
"""

import argparse
import base64
import fcntl
import hashlib
import http.client
import json
import os
import re
import shlex
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zipfile
import zlib

LINE = "duno6"
LATEST = "download/latest.json"
# Where installers find the host; --purge-cmd names latest.json under it unless --check-url
# gives another prefix.
DEFAULT_URL_PREFIX = "https://download.halverd.com/"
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


FORMATS = ("v2", "v3")
MANIFEST_FORMAT = "tavo-manifest-v1"
# ZIP records, little-endian, as APPNOTE lays them out.
LOCAL_HEADER = struct.Struct("<4sHHHHHIIIHH")
LOCAL_SIGNATURE = b"PK\x03\x04"
CENTRAL_SIGNATURE = b"PK\x01\x02"
DESCRIPTOR_SIGNATURE = b"PK\x07\x08"
ZIP64_EXTRA = 0x0001
DATA_DESCRIPTOR_FLAG = 0x08
UTF8_FLAG = 0x800


def signed_text(serial, version, size, sha256, manifest=None):
    """What the signature covers; host/README.md describes it, the installer rebuilds it.
    manifest, the members of the manifest object, makes it tavo-package-v3."""
    tail = "serial=%d\nversion=%s\nsize=%d\nsha256=%s\n" % (serial, version, size, sha256)
    if manifest is None:
        return ("tavo-package-v2\nline=%s\n" % LINE + tail).encode("utf-8")
    return ("tavo-package-v3\nline=%s\nmanifest.path=%s\nmanifest.size=%s\nmanifest.sha256=%s\n"
            % (LINE, manifest["path"], manifest["size"], manifest["sha256"]) + tail).encode("utf-8")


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


def manifest_name(version):
    return "DUNO_%s.manifest.json" % version


def extra_ids(extra):
    """The header ids of an extra field's records."""
    ids = set()
    while len(extra) >= 4:
        header_id, length = struct.unpack_from("<HH", extra)
        ids.add(header_id)
        extra = extra[4 + length:]
    return ids


def entry_range(package, info, directory_offset):
    """(offset, length) of the entry's bytes: its local header, read here, through its data
    and data descriptor. The local header's name and extra field may differ in length from
    the central directory's, so only the local one tells where the data starts."""
    package.seek(info.header_offset)
    header = package.read(LOCAL_HEADER.size)
    if len(header) != LOCAL_HEADER.size or not header.startswith(LOCAL_SIGNATURE):
        raise PublishError("%s: no local header at offset %d" % (info.filename, info.header_offset))
    fields = LOCAL_HEADER.unpack(header)
    flags, name_length, extra_length = fields[2], fields[9], fields[10]
    name = package.read(name_length)
    extra = package.read(extra_length)
    encoding = "utf-8" if info.flag_bits & UTF8_FLAG else "cp437"
    if name != info.orig_filename.encode(encoding):
        raise PublishError("%s: the local header names %r" % (info.filename, name))
    end = info.header_offset + LOCAL_HEADER.size + name_length + extra_length + info.compress_size
    if flags & DATA_DESCRIPTOR_FLAG:
        package.seek(end)
        descriptor = package.read(24)
        signature = 4 if descriptor.startswith(DESCRIPTOR_SIGNATURE) else 0
        # Sizes are 8 bytes each exactly when the local header has a ZIP64 record.
        layout = struct.Struct("<IQQ" if ZIP64_EXTRA in extra_ids(extra) else "<III")
        if len(descriptor) < signature + layout.size:
            raise PublishError("%s: the data descriptor is cut off" % info.filename)
        crc, compressed, size = layout.unpack_from(descriptor, signature)
        if (crc, compressed, size) != (info.CRC, info.compress_size, info.file_size):
            raise PublishError("%s: the data descriptor does not match the central directory" % info.filename)
        end += signature + layout.size
    if end > directory_offset:
        raise PublishError("%s: the entry runs into the central directory" % info.filename)
    return info.header_offset, end - info.header_offset


def package_manifest(path, version):
    """The manifest of the package at path, as bytes: JSON with sorted keys, no spaces, one
    final line feed, entries in the order of their offsets (host/README.md)."""
    try:
        return manifest_of_zip(path, version)
    except zipfile.BadZipFile as error:
        raise PublishError("%s cannot be read back as a ZIP: %s" % (path, error))


def manifest_of_zip(path, version):
    size, sha256 = file_digest(path)
    entries = []
    with open(path, "rb") as package, zipfile.ZipFile(package) as archive:
        directory_offset = archive.start_dir
        package.seek(directory_offset)
        if package.read(4) != CENTRAL_SIGNATURE:
            raise PublishError("%s: no central directory at offset %d" % (path, directory_offset))
        package.seek(directory_offset)
        directory = hashlib.sha256(package.read()).hexdigest()
        for info in sorted(archive.infolist(), key=lambda info: info.header_offset):
            offset, length = entry_range(package, info, directory_offset)
            digest = hashlib.sha256()
            crc = 0
            with archive.open(info) as data:  # zipfile checks the CRC-32 at the end
                while True:
                    block = data.read(1 << 20)
                    if not block:
                        break
                    digest.update(block)
                    crc = zlib.crc32(block, crc)
            entries.append({
                "path": info.orig_filename, "folder": info.is_dir(), "size": info.file_size,
                "sha256": digest.hexdigest(), "crc32": "%08x" % crc, "method": info.compress_type,
                "compressed": info.compress_size, "offset": offset, "length": length,
            })
    manifest = {
        "format": MANIFEST_FORMAT,
        "version": version,
        "package": {"size": size, "sha256": sha256},
        "directory": {"offset": directory_offset, "length": size - directory_offset, "sha256": directory},
        "entries": entries,
    }
    return (json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8")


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


def names_package(document, version, size, sha256, manifest):
    """Whether the document's package line already is this package, signed, with this
    manifest (None: none)."""
    entry = document.get(LINE, {})
    return (entry.get("version") == version and entry.get("size") == str(size) and entry.get("sha256") == sha256
            and "signature" in entry and "serial" in entry and entry.get("manifest") == manifest)


def updated_document(document, release):
    """The document with the release's members in its package line, every other member
    kept as it was, but a manifest the release does not have: it would not be signed."""
    entry = document.get(LINE, {})
    if "manifest" not in release:
        entry.pop("manifest", None)
    entry.update(release)
    document[LINE] = entry
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def replace_document(path, content):
    write_atomically(path, lambda out: out.write(content))


def publish(release, version, host_root, key_file, serial=None, text_format="v3", check=None):
    """check(path, path below host_root), when given, runs for the package and its manifest
    once they are in place and before latest.json is switched; a PublishError it raises
    leaves latest.json as it was."""
    check_version(version)
    if text_format not in FORMATS:
        raise PublishError("format %r is none of %s" % (text_format, ", ".join(FORMATS)))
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
        # Caches keep a package for ever (immutable): one URL names one set of bytes for ever.
        existing = file_digest(package) if os.path.exists(package) else None
        manifest_path = os.path.join(packages, manifest_name(version))
        signed = {}
        manifest = {}

        def sign_package(path):
            # The bytes on disk are what clients get; signed before the package is in place,
            # so a failed signature leaves an earlier package of this version as it was.
            size, sha256 = file_digest(path)
            if existing is not None and existing != (size, sha256):
                raise PublishError("%s already exists with other bytes (%d bytes, SHA-256 %s); a published "
                                   "package is never replaced: publish under a new version" % (package, *existing))
            members = None
            if text_format == "v3":
                # Immutable like the package, and derived from its bytes alone.
                manifest["content"] = package_manifest(path, version)
                if os.path.exists(manifest_path):
                    with open(manifest_path, "rb") as published:
                        if published.read() != manifest["content"]:
                            raise PublishError("%s already exists with other bytes; a published manifest is "
                                               "never replaced: publish under a new version" % manifest_path)
                members = {"path": "duno/" + manifest_name(version), "size": str(len(manifest["content"])),
                           "sha256": hashlib.sha256(manifest["content"]).hexdigest()}
            if existing is not None and names_package(document, version, size, sha256, members) and serial is None:
                return False
            signed.update(serial=str(new_serial), version=version, size=str(size), sha256=sha256)
            if members:
                signed["manifest"] = members
            signed["signature"] = sign(key_file, signed_text(new_serial, version, size, sha256, members))
            # The same bytes stay the file they are: its time and its caches' validators too.
            return existing is None

        write_package(entries, package, sign_package)
        # After the package, before the document that names it.
        if manifest and not os.path.exists(manifest_path):
            write_atomically(manifest_path, lambda out: out.write(manifest["content"]))
        if signed:
            if check is not None:
                check(package, "download/duno/" + os.path.basename(package))
                if manifest:
                    check(manifest_path, "download/duno/" + manifest_name(version))
            replace_document(latest, updated_document(document, signed))
    return package


DESCRIPTION = """Publishes RELEASE_DIR as VERSION on the download host whose document root is
HOST_ROOT: the package download/duno/DUNO_<VERSION>.zip, its manifest beside it, and only
then download/latest.json naming them, signed with KEY_FILE."""

EPILOG = """Behind an edge or a cache: packages and manifests never change once published (cache
them for ever); latest.json must be revalidated at each request, or purged on each release
with --purge-cmd. Nothing else needs purging.

--check-url fetches the new package and manifest under URL_PREFIX (the URL of HOST_ROOT, for
example https://download.halverd.com/) before latest.json is switched, and refuses to switch
it unless both are served with their size and bytes; TLS is verified against the system CAs,
or CA_FILE alone.

--purge-cmd runs CMD (split as a shell would split it, but run without one) once latest.json
is in place, with the URL of latest.json in place of {url}, or as its last argument without
one; the URL lies under URL_PREFIX, else under
%s. Running the same publication again runs it again.

Exit status: 0 published; 1 refused or failed, nothing changed for clients; 2 wrong command
line; 3 published, but the purge command failed.""" % DEFAULT_URL_PREFIX


def parse_arguments(arguments):
    """The options as an argparse namespace; a wrong command line exits with status 2."""
    parser = argparse.ArgumentParser(prog="publish.py", description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    parser.add_argument("--key", required=True, metavar="KEY_FILE",
                        help="the Ed25519 private key (PEM) that signs latest.json")
    parser.add_argument("--serial", metavar="N",
                        help="the serial of the new latest.json, above the current one's (default: one above)")
    parser.add_argument("--format", choices=FORMATS, default="v3",
                        help="v3 (default) signs a manifest too; v2 writes none, for tests of old documents")
    parser.add_argument("--check-url", metavar="URL_PREFIX",
                        help="an https URL of HOST_ROOT where the new package must be served before "
                             "latest.json names it")
    parser.add_argument("--ca-file", metavar="CA_FILE",
                        help="the CA certificates (PEM) --check-url trusts, in place of the system's")
    parser.add_argument("--purge-cmd", metavar="CMD",
                        help="the command that purges latest.json from an edge, run once it is in place")
    parser.add_argument("release", metavar="RELEASE_DIR")
    parser.add_argument("version", metavar="VERSION")
    parser.add_argument("host_root", metavar="HOST_ROOT")
    options = parser.parse_args(arguments)
    if options.serial is not None:
        options.serial = parse_serial(options.serial)
        if options.serial is None:
            parser.error("--serial takes decimal digits without a leading zero, at most 18")
    if options.check_url is not None and not options.check_url.startswith("https://"):
        parser.error("--check-url takes an https:// URL: the host serves nothing else")
    if options.ca_file is not None and options.check_url is None:
        parser.error("--ca-file is for --check-url, which is not given")
    if options.purge_cmd is not None:
        try:
            options.purge_cmd = shlex.split(options.purge_cmd)
        except ValueError as error:
            parser.error("--purge-cmd: %s" % error)
        if not options.purge_cmd:
            parser.error("--purge-cmd is empty")
    return options


def url_under(prefix, path):
    """The URL of path (below HOST_ROOT) under a URL prefix of HOST_ROOT."""
    return prefix.rstrip("/") + "/" + path


class HttpsRedirectsOnly(urllib.request.HTTPRedirectHandler):
    """A redirect to plain HTTP would check bytes no TLS vouches for."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.startswith("https://"):
            raise PublishError("%s redirects to %s, which is not https" % (req.full_url, newurl))
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def check_served(url, path, ca_file):
    """Refuses unless url serves the file at path: its size (Content-Range's total, or
    Content-Length of a whole answer) and its last bytes, fetched with one small range."""
    size = os.path.getsize(path)
    first = max(0, size - 4096)
    with open(path, "rb") as local:
        local.seek(first)
        tail = local.read()
    # cafile alone replaces the system's CAs; verification itself is never turned off.
    context = ssl.create_default_context(cafile=ca_file)
    request = urllib.request.Request(url, headers={"Range": "bytes=%d-%d" % (first, size - 1),
                                                   "Accept-Encoding": "identity"})
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), HttpsRedirectsOnly)
    try:
        with opener.open(request, timeout=30) as response:
            if response.status == 206:
                expected = "bytes %d-%d/%d" % (first, size - 1, size)
                served = response.headers.get("Content-Range")
                if served != expected:
                    raise PublishError("%s answers Content-Range %r, not %r" % (url, served, expected))
                if response.read(len(tail) + 1) != tail:
                    raise PublishError("%s serves other bytes than %s" % (url, path))
            else:
                # A host without ranges still serves installers, which then fetch it whole.
                served = response.headers.get("Content-Length")
                if served != str(size):
                    raise PublishError("%s answers Content-Length %r, not %d" % (url, served, size))
    except urllib.error.HTTPError as error:
        raise PublishError("%s answers %d %s" % (url, error.code, error.reason))
    except (urllib.error.URLError, http.client.HTTPException, OSError) as error:
        raise PublishError("cannot read %s: %s" % (url, getattr(error, "reason", error)))


def run_purge(command, url):
    """Runs the purge command with url; its exit status (127 when it cannot start)."""
    arguments = [argument.replace("{url}", url) for argument in command]
    if arguments == command:
        arguments.append(url)
    try:
        return subprocess.run(arguments).returncode
    except OSError as error:
        print("publish: cannot run the purge command %s: %s" % (command[0], error), file=sys.stderr)
        return 127


def main(argv):
    options = parse_arguments(argv[1:])
    prefix = options.check_url or DEFAULT_URL_PREFIX
    check = None
    if options.check_url is not None:
        def check(path, relative):
            check_served(url_under(options.check_url, relative), path, options.ca_file)
    try:
        package = publish(options.release, options.version, options.host_root, options.key, options.serial,
                          options.format, check)
    except (PublishError, OSError) as error:
        print("publish: %s" % error, file=sys.stderr)
        return 1
    print("published %s as %s" % (options.version, package))
    if options.purge_cmd is None:
        return 0
    url = url_under(prefix, LATEST)
    status = run_purge(options.purge_cmd, url)
    print("purge command for %s exited with status %d" % (url, status))
    if status != 0:
        print("publish: %s is published and latest.json switched, but the purge command failed (exit status %d); "
              "caches may serve the previous latest.json until it is purged: run the same publication again"
              % (options.version, status), file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
