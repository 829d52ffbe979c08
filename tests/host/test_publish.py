"""host/publish.py and host/make-signing-key.py: refused versions and releases, the order of
the renames, the members of latest.json that must survive, the package's exact content, its
manifest checked against the package's bytes alone, and the signed members."""

import base64
import hashlib
import io
import json
import os
import shlex
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib
from unittest import mock

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "host")
# Shared with the installer's archive kit tests, so the two cannot drift apart.
ENTRY_NAMES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "entry-names.json")
PUBLISH = os.path.join(HOST, "publish.py")
MAKE_KEY = os.path.join(HOST, "make-signing-key.py")
sys.path.insert(0, HOST)
import publish  # noqa: E402


def write(path, content=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


def make_release(folder):
    write(os.path.join(folder, "Autorun.inf"), b"[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n")
    write(os.path.join(folder, "Windows", "TavoStudio.exe"), b"#!/bin/sh\npwd >ran\n")
    os.chmod(os.path.join(folder, "Windows", "TavoStudio.exe"), 0o755)
    write(os.path.join(folder, "Windows", "Qt6Core.dll"), os.urandom(70000))
    write(os.path.join(folder, "Windows", "platforms", "qwindows.dll"), b"platform" * 1000)
    write(os.path.join(folder, "Windows", "translations", "tavo_de.qm"), "Grüße".encode())
    os.makedirs(os.path.join(folder, "Windows", "presets"))
    write(os.path.join(folder, "OSX", "TavoLive.app", "Contents", "MacOS", "TavoLive"), b"\0" * 5000)
    write(os.path.join(folder, "OSX", "TavoLive.app", "Contents", "Resources", "Überblick.txt"), b"u")


def tree(folder):
    """Entry names as a package must list them: files, and folders with a slash."""
    names = set()
    for current, folders, files in os.walk(folder):
        relative = os.path.relpath(current, folder)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        names.update(prefix + name + "/" for name in folders)
        names.update(prefix + name for name in files)
    return names


def run_tool(tool, *args, env=None):
    return subprocess.run(
        [sys.executable, tool, *args],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {})),
        timeout=120,
    )


# Records its arguments and the latest.json it finds, then exits with $STATUS.
RECORDER = """import json, os, sys
with open(os.environ["LATEST"], encoding="utf-8") as document:
    version = json.load(document)["duno6"]["version"]
with open(os.environ["RECORD"], "a", encoding="utf-8") as out:
    out.write(json.dumps({"arguments": sys.argv[1:], "version": version}) + "\\n")
sys.exit(int(os.environ.get("STATUS", "0")))
"""
DEFAULT_LATEST_URL = "https://download.halverd.com/download/latest.json"


def signed_text(serial, version, size, sha256):
    # As host/README.md describes it, written out here on its own.
    return ("tavo-package-v2\nline=duno6\nserial=%d\nversion=%s\nsize=%d\nsha256=%s\n"
            % (serial, version, size, sha256)).encode()


def signed_text_v3(manifest, serial, version, size, sha256):
    """manifest: (path, size, sha256) of the manifest."""
    return ("tavo-package-v3\nline=duno6\nmanifest.path=%s\nmanifest.size=%d\nmanifest.sha256=%s\n"
            "serial=%d\nversion=%s\nsize=%d\nsha256=%s\n" % (*manifest, serial, version, size, sha256)).encode()


LOCAL_HEADER = struct.Struct("<4sHHHHHIIIHH")


def central_directory_offset(data):
    """Where the central directory starts, read from the end records with struct alone, and
    whether they include ZIP64 ones."""
    end = data.rfind(b"PK\x05\x06")
    offset = struct.unpack_from("<L", data, end + 16)[0]
    locator = end - 20
    if locator >= 0 and data[locator:locator + 4] == b"PK\x06\x07":
        record = struct.unpack_from("<Q", data, locator + 8)[0]
        assert data[record:record + 4] == b"PK\x06\x06"
        return struct.unpack_from("<Q", data, record + 48)[0], True
    return offset, False


def check_manifest_against(test, data, manifest):
    """Every entry fetched from data by its range alone holds its local header, its data and
    nothing else; the ranges tile the package up to the central directory, which is hashed
    right. Returns (whether some entry has a data descriptor, whether ZIP64 end records are
    there)."""
    test.assertEqual(manifest["package"], {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    directory, zip64_end = central_directory_offset(data)
    test.assertEqual(manifest["directory"], {"offset": directory, "length": len(data) - directory,
                                             "sha256": hashlib.sha256(data[directory:]).hexdigest()})
    descriptors = False
    position = 0
    for entry in manifest["entries"]:
        with test.subTest(entry=entry["path"]):
            test.assertEqual(entry["offset"], position)
            position = entry["offset"] + entry["length"]
            piece = data[entry["offset"]:position]
            (signature, _, flags, method, _, _, _, _, _, name_length,
             extra_length) = LOCAL_HEADER.unpack_from(piece)
            test.assertEqual(signature, b"PK\x03\x04")
            name = piece[LOCAL_HEADER.size:LOCAL_HEADER.size + name_length]
            test.assertEqual(name.decode("utf-8" if flags & 0x800 else "cp437"), entry["path"])
            test.assertEqual(method, entry["method"])
            test.assertEqual(entry["folder"], entry["path"].endswith("/"))
            start = LOCAL_HEADER.size + name_length + extra_length
            stored = piece[start:start + entry["compressed"]]
            if method == zipfile.ZIP_DEFLATED:
                inflater = zlib.decompressobj(-15)
                content = inflater.decompress(stored) + inflater.flush()
                test.assertTrue(inflater.eof)
                test.assertEqual(inflater.unused_data, b"")
            else:
                test.assertEqual(method, zipfile.ZIP_STORED)
                content = stored
            test.assertEqual(len(content), entry["size"])
            test.assertEqual(hashlib.sha256(content).hexdigest(), entry["sha256"])
            test.assertEqual("%08x" % zlib.crc32(content), entry["crc32"])
            rest = piece[start + entry["compressed"]:]
            if flags & 0x08:
                descriptors = True
                if rest.startswith(b"PK\x07\x08"):
                    rest = rest[4:]
                test.assertIn(len(rest), (12, 20))
                test.assertEqual(struct.unpack_from("<L", rest)[0], zlib.crc32(content))
            else:
                test.assertEqual(rest, b"")
    test.assertEqual(position, directory)
    return descriptors, zip64_end


class Unseekable:
    """A stream zipfile cannot go back in, so it writes data descriptors."""

    def __init__(self, out):
        self.out = out

    def write(self, data):
        return self.out.write(data)

    def flush(self):
        self.out.flush()


def verifies(public_key, message, signature):
    """Whether openssl accepts the base64 signature of message under the base64 raw key."""
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, name) for name in ("key.der", "message", "signature")}
        der = bytes.fromhex("302a300506032b6570032100") + base64.b64decode(public_key)
        for name, content in (("key.der", der), ("message", message), ("signature", base64.b64decode(signature))):
            write(paths[name], content)
        result = subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", paths["key.der"],
             "-rawin", "-in", paths["message"], "-sigfile", paths["signature"]],
            capture_output=True, timeout=60)
        return result.returncode == 0


class PublishTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.key = os.path.join(cls.keys.name, "signing.key")
        made = run_tool(MAKE_KEY, cls.key)
        assert made.returncode == 0, made.stderr
        cls.public_key = made.stdout.strip()

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def run_publish(self, *args):
        return run_tool(PUBLISH, "--key", self.key, *args)

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.release = os.path.join(self.work.name, "release")
        self.root = os.path.join(self.work.name, "www")
        os.makedirs(self.root)
        make_release(self.release)
        self.latest = os.path.join(self.root, "download", "latest.json")
        self.packages = os.path.join(self.root, "download", "duno")

    def tearDown(self):
        self.work.cleanup()

    def package(self, version):
        return os.path.join(self.packages, "DUNO_%s.zip" % version)

    def manifest(self, version):
        return os.path.join(self.packages, "DUNO_%s.manifest.json" % version)

    def published_files(self):
        names = []
        for current, _, files in os.walk(os.path.join(self.root, "download")):
            names.extend(os.path.relpath(os.path.join(current, name), self.root) for name in files)
        return sorted(names)

    def test_refused_versions(self):
        refused = [
            "", ".", "..", "1..2", "6.0..", ".6", "-6", "_6", "+6", "6/1", "../6", "6\\1",
            "6 1", "6\n", "\n6", "6\t", "6:1", "6;1", "6%2F1", "6?1", "6#1", "6*", "ü6",
            "6\u00a0", "a" * 65, "6\x00",
        ]
        for version in refused:
            with self.subTest(version=version):
                # The command line cannot carry a NUL; the function must still refuse it.
                if "\x00" in version:
                    with self.assertRaises(publish.PublishError):
                        publish.publish(self.release, version, self.root, self.key)
                else:
                    result = self.run_publish(self.release, version, self.root)
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn("not a plain release name", result.stderr)
                self.assertEqual(self.published_files(), [])

    def test_accepted_versions(self):
        for version in ["6", "6.0.1", "6.0.1-beta.2+build7", "A_b", "0", "a" * 64]:
            with self.subTest(version=version):
                result = self.run_publish(self.release, version, self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(zipfile.is_zipfile(self.package(version)))
                with open(self.latest, encoding="utf-8") as document:
                    self.assertEqual(json.load(document)["duno6"]["version"], version)

    def test_package_lists_exactly_the_release(self):
        package = publish.publish(self.release, "6.1", self.root, self.key)
        self.assertEqual(package, self.package("6.1"))
        with zipfile.ZipFile(package) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            names = [info.filename for info in infos]
            self.assertEqual(len(names), len(set(names)))
            self.assertEqual(set(names), tree(self.release))
            for info in infos:
                name = info.filename
                self.assertFalse(name.startswith("/"), name)
                self.assertNotIn("..", name.split("/"), name)
                self.assertNotIn("\\", name)
                kind = stat.S_IFMT(info.external_attr >> 16)
                if name.endswith("/"):
                    self.assertEqual(kind, stat.S_IFDIR, name)
                    self.assertTrue(os.path.isdir(os.path.join(self.release, name)))
                    continue
                self.assertEqual(kind, stat.S_IFREG, name)
                with open(os.path.join(self.release, name), "rb") as original:
                    self.assertEqual(archive.read(info), original.read(), name)
            # Folders come before what they hold, so an extractor never meets a file
            # whose folder it has not seen.
            for index, name in enumerate(names):
                parent = name.rstrip("/").rpartition("/")[0]
                if parent:
                    self.assertIn(parent + "/", names[:index], name)
            program = archive.getinfo("Windows/TavoStudio.exe")
            self.assertTrue((program.external_attr >> 16) & stat.S_IXUSR)
            self.assertFalse((archive.getinfo("Windows/Qt6Core.dll").external_attr >> 16) & stat.S_IXUSR)

    def test_same_tree_gives_the_same_bytes(self):
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}):
            first = publish.publish(self.release, "6.1", self.root, self.key)
            with open(first, "rb") as package:
                before = package.read()
            # A new inode order and new file times must not matter.
            os.utime(os.path.join(self.release, "Autorun.inf"), (1, 1))
            second = publish.publish(self.release, "6.1", self.root, self.key)
            with open(second, "rb") as package:
                self.assertEqual(package.read(), before)

    def test_package_is_complete_before_latest_json_names_it(self):
        write(self.latest, json.dumps({"duno6": {"version": "6.0"}}).encode())
        write(self.package("6.0"), b"old package")
        renames = []
        real_rename = os.rename

        def watching_rename(source, target):
            if os.path.basename(target) == "latest.json":
                # At the moment the document is switched, the package it will name is
                # in place under its final name, and whole.
                self.assertTrue(zipfile.is_zipfile(self.package("6.1")))
                with zipfile.ZipFile(self.package("6.1")) as archive:
                    self.assertIsNone(archive.testzip())
                # And so is its manifest.
                with open(self.manifest("6.1"), "rb") as manifest:
                    self.assertEqual(json.loads(manifest.read())["version"], "6.1")
                with open(self.latest, encoding="utf-8") as document:
                    self.assertEqual(json.load(document)["duno6"]["version"], "6.0")
            renames.append((os.path.basename(source), os.path.basename(target)))
            real_rename(source, target)

        with mock.patch.object(publish.os, "rename", watching_rename):
            publish.publish(self.release, "6.1", self.root, self.key)
        self.assertEqual([target for _, target in renames], ["DUNO_6.1.zip", "DUNO_6.1.manifest.json", "latest.json"])
        # Both were written under hidden names that nginx never serves.
        for source, _ in renames:
            self.assertTrue(source.startswith(".") and source.endswith(".tmp"), source)
        with open(self.latest, encoding="utf-8") as document:
            self.assertEqual(json.load(document)["duno6"]["version"], "6.1")
        # The previous package stays for clients that still hold the old document.
        self.assertTrue(os.path.exists(self.package("6.0")))

    def test_failed_package_leaves_latest_json_alone(self):
        original = json.dumps({"duno6": {"version": "6.0"}}).encode()
        write(self.latest, original)
        real_rename = os.rename

        def failing_rename(source, target):
            if target.endswith(".zip"):
                raise OSError(28, "No space left on device")
            real_rename(source, target)

        with mock.patch.object(publish.os, "rename", failing_rename):
            self.assertEqual(publish.main(["publish.py", "--key", self.key, self.release, "6.1", self.root]), 1)
        with open(self.latest, "rb") as document:
            self.assertEqual(document.read(), original)
        # No package under its final name and no temporary file left behind.
        self.assertEqual(self.published_files(), ["download/.publish.lock", "download/latest.json"])

    def test_other_members_are_kept(self):
        existing = {
            "message": "Welcome",
            "duno5": {"version": "5.9", "url": "elsewhere"},
            "duno6": {"notes": "Bug fixes", "version": "6.0", "minimum": {"os": "10"}},
        }
        write(self.latest, json.dumps(existing).encode())
        result = self.run_publish(self.release, "6.1", self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.latest, encoding="utf-8") as document:
            updated = json.load(document)
        expected = json.loads(json.dumps(existing))
        expected["duno6"]["version"] = "6.1"
        for member in ("serial", "size", "sha256", "manifest", "signature"):
            self.assertIn(member, updated["duno6"])
            expected["duno6"][member] = updated["duno6"][member]
        self.assertEqual(updated, expected)
        self.assertEqual(os.stat(self.latest).st_mode & 0o777, 0o644)

    def test_latest_json_created_when_missing(self):
        result = self.run_publish(self.release, "6.1", self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.latest, encoding="utf-8") as document:
            self.assertEqual(sorted(json.load(document)["duno6"]),
                             ["manifest", "serial", "sha256", "signature", "size", "version"])

    def test_unusable_latest_json_is_not_replaced(self):
        for content in [b"{not json", b"[1, 2]", b'{"duno6": "6.0"}', b"\xff\xfe"]:
            with self.subTest(content=content):
                write(self.latest, content)
                result = self.run_publish(self.release, "6.1", self.root)
                self.assertNotEqual(result.returncode, 0)
                with open(self.latest, "rb") as document:
                    self.assertEqual(document.read(), content)
                self.assertFalse(os.path.exists(self.package("6.1")))

    def test_refused_releases(self):
        def symlink(folder):
            os.symlink("../Autorun.inf", os.path.join(folder, "Windows", "autorun.dll"))

        def no_program(folder):
            os.unlink(os.path.join(folder, "Windows", "TavoStudio.exe"))

        def case_twins(folder):
            write(os.path.join(folder, "Windows", "QT6CORE.DLL"))

        cases = {
            "symbolic link": symlink,
            "no program": no_program,
            "names that differ in case": case_twins,
            "fifo": lambda folder: os.mkfifo(os.path.join(folder, "Windows", "pipe")),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                release = os.path.join(self.work.name, "spoilt-" + name.replace(" ", "-"))
                make_release(release)
                spoil(release)
                result = self.run_publish(release, "6.1", self.root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("publish:", result.stderr)
                self.assertEqual(self.published_files(), [])

    def test_entry_names_as_the_installer_takes_them(self):
        """Every name of the shared table: a release holding it publishes exactly when the
        installer accepts it. A name no folder can hold (absolute, "..", empty parts) can
        never be published, so the installer must refuse it as well."""
        with open(ENTRY_NAMES, encoding="utf-8") as table:
            rows = json.load(table)["names"]
        self.assertTrue(rows)
        outside = os.path.join(self.work.name, "outside")
        for number, row in enumerate(rows):
            name = row["name"].replace("%OUT%", outside)
            with self.subTest(name=name):
                parts = name.rstrip("/").split("/")
                if name.startswith("/") or any(part in ("", ".", "..") for part in parts):
                    self.assertFalse(row["accepted"], "no release folder can hold %r" % name)
                    continue
                release = os.path.join(self.work.name, "names-%d" % number)
                make_release(release)
                path = os.path.join(release, *parts)
                if name.endswith("/"):
                    os.makedirs(path, exist_ok=True)
                else:
                    write(path, b"x")
                root = os.path.join(self.work.name, "www-%d" % number)
                os.makedirs(root)
                result = self.run_publish(release, "6.1", root)
                package = os.path.join(root, "download", "duno", "DUNO_6.1.zip")
                if row["accepted"]:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with zipfile.ZipFile(package) as archive:
                        self.assertIn(name, archive.namelist())
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn("publish:", result.stderr)
                    self.assertFalse(os.path.exists(package))
                    self.assertFalse(os.path.exists(os.path.join(root, "download", "latest.json")))

    def test_signed_members_describe_the_package(self):
        # (format option, whether a manifest is signed)
        cases = [("default", [], True), ("v3", ["--format", "v3"], True), ("v2", ["--format", "v2"], False)]
        for name, option, with_manifest in cases:
            with self.subTest(name):
                root = os.path.join(self.work.name, "www-" + name)
                os.makedirs(root)
                result = run_tool(PUBLISH, "--key", self.key, *option, self.release, "6.1", root)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(root, "download", "latest.json"), encoding="utf-8") as document:
                    entry = json.load(document)["duno6"]
                packages = os.path.join(root, "download", "duno")
                with open(os.path.join(packages, "DUNO_6.1.zip"), "rb") as package:
                    data = package.read()
                self.assertEqual(entry["size"], str(len(data)))
                self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
                self.assertEqual(entry["serial"], "1")
                manifest_file = os.path.join(packages, "DUNO_6.1.manifest.json")
                if with_manifest:
                    with open(manifest_file, "rb") as manifest:
                        content = manifest.read()
                    self.assertEqual(entry["manifest"], {"path": "duno/DUNO_6.1.manifest.json",
                                                         "size": str(len(content)),
                                                         "sha256": hashlib.sha256(content).hexdigest()})
                    signed = (entry["manifest"]["path"], len(content), entry["manifest"]["sha256"])

                    def text(serial, version, size, sha256, manifest=signed):
                        return signed_text_v3(manifest, serial, version, size, sha256)
                else:
                    self.assertNotIn("manifest", entry)
                    self.assertFalse(os.path.exists(manifest_file))
                    text = signed_text
                self.assertTrue(verifies(self.public_key, text(1, "6.1", len(data), entry["sha256"]), entry["signature"]))
                # The signature binds them all together.
                self.assertFalse(verifies(self.public_key, text(1, "6.2", len(data), entry["sha256"]), entry["signature"]))
                self.assertFalse(verifies(self.public_key, text(1, "6.1", len(data) + 1, entry["sha256"]), entry["signature"]))
                self.assertFalse(verifies(self.public_key, text(2, "6.1", len(data), entry["sha256"]), entry["signature"]))
                if with_manifest:
                    path, size, sha256 = signed
                    for spoilt in [(path, size + 1, sha256), (path, size, "0" * 64),
                                   ("duno/DUNO_6.2.manifest.json", size, sha256)]:
                        self.assertFalse(verifies(self.public_key, text(1, "6.1", len(data), entry["sha256"], spoilt),
                                                  entry["signature"]))
                    # Nor is it a signature of the older text without the manifest.
                    self.assertFalse(verifies(self.public_key, signed_text(1, "6.1", len(data), entry["sha256"]),
                                              entry["signature"]))
                # Nothing of the private key is printed.
                with open(self.key) as key:
                    secret = "".join(line.strip() for line in key if not line.startswith("-----"))
                self.assertNotIn(secret[20:40], result.stdout + result.stderr)

    def test_manifest_lists_the_published_package(self):
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}):
            publish.publish(self.release, "6.1", self.root, self.key)
        with open(self.package("6.1"), "rb") as package:
            data = package.read()
        with open(self.manifest("6.1"), "rb") as file:
            content = file.read()
        self.assertEqual(os.stat(self.manifest("6.1")).st_mode & 0o777, 0o644)
        manifest = json.loads(content)
        # Sorted keys, no spaces, one line: the same package always gives the same bytes.
        self.assertEqual(content, (json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
                                   + "\n").encode())
        self.assertEqual((manifest["format"], manifest["version"]), ("tavo-manifest-v1", "6.1"))
        with zipfile.ZipFile(self.package("6.1")) as archive:
            self.assertEqual([entry["path"] for entry in manifest["entries"]], archive.namelist())
        self.assertEqual(check_manifest_against(self, data, manifest), (False, False))
        paths = {entry["path"]: entry for entry in manifest["entries"]}
        self.assertTrue(paths["Windows/presets/"]["folder"])
        self.assertEqual(paths["Windows/translations/tavo_de.qm"]["size"], len("Grüße".encode()))

    def test_manifest_ranges_hold_their_entries(self):
        """Archives zipfile writes in every way the manifest must describe, each entry checked
        from the bytes alone."""

        def stored_and_deflated(archive):
            archive.writestr(zipfile.ZipInfo("stored.bin"), os.urandom(3000), compress_type=zipfile.ZIP_STORED)
            archive.writestr("deflated.txt", b"abc" * 5000, compress_type=zipfile.ZIP_DEFLATED)

        def folder_and_empty(archive):
            archive.writestr(zipfile.ZipInfo("Windows/"), b"")
            archive.writestr("Windows/empty.txt", b"", compress_type=zipfile.ZIP_DEFLATED)
            archive.writestr("Windows/empty-stored.txt", b"", compress_type=zipfile.ZIP_STORED)

        def streamed(archive):
            for name, method in (("big.bin", zipfile.ZIP_DEFLATED), ("raw.bin", zipfile.ZIP_STORED)):
                with archive.open(zipfile.ZipInfo(name), "w") as sink:
                    sink.write(os.urandom(200000))
            archive.writestr("Windows/", b"")

        def zip64_headers(archive):
            # A local ZIP64 record the central directory does not repeat: the local extra
            # field is longer than the central one.
            with archive.open(zipfile.ZipInfo("Windows/TavoStudio.exe"), "w", force_zip64=True) as sink:
                sink.write(b"program" * 999)
            archive.writestr("after.txt", b"after")

        def names(archive):
            archive.writestr("OSX/TavoLive.app/Contents/Resources/Überblick.txt", b"u")
            archive.writestr("Windows/Lieder/Grüße 歌.txt", b"g" * 100)

        def zip64_end(archive):
            for number in range(3):
                archive.writestr("Windows/%d.dll" % number, os.urandom(500))

        def comment(archive):
            archive.writestr("Autorun.inf", b"[autorun]\r\n")
            archive.comment = b"a comment after the end record"

        # (name, what is written, onto a stream that cannot seek, ZIP64 end records forced,
        #  data descriptors expected)
        cases = [
            ("stored and deflated", stored_and_deflated, False, False, False),
            ("a folder and empty files", folder_and_empty, False, False, False),
            ("data descriptors", streamed, True, False, True),
            ("ZIP64 local headers", zip64_headers, False, False, False),
            ("ZIP64 data descriptors", zip64_headers, True, False, True),
            ("UTF-8 names", names, False, False, False),
            ("ZIP64 end records", zip64_end, False, True, False),
            ("a comment", comment, False, False, False),
        ]
        for name, fill, unseekable, force_zip64_end, descriptors in cases:
            with self.subTest(name):
                path = os.path.join(self.work.name, name.replace(" ", "-") + ".zip")
                with open(path, "wb") as out, \
                        mock.patch.object(zipfile, "ZIP_FILECOUNT_LIMIT", 1 if force_zip64_end else 0xFFFF):
                    with zipfile.ZipFile(Unseekable(out) if unseekable else out, "w",
                                         compression=zipfile.ZIP_DEFLATED) as archive:
                        fill(archive)
                with open(path, "rb") as package:
                    data = package.read()
                manifest = json.loads(publish.package_manifest(path, "6.1"))
                with zipfile.ZipFile(path) as archive:
                    self.assertEqual(sorted(entry["path"] for entry in manifest["entries"]),
                                     sorted(archive.namelist()))
                    methods = {info.filename: info.compress_type for info in archive.infolist()}
                self.assertEqual({entry["path"]: entry["method"] for entry in manifest["entries"]}, methods)
                self.assertEqual(check_manifest_against(self, data, manifest), (descriptors, force_zip64_end))

    def test_manifest_refuses_inconsistent_packages(self):
        def other_local_name(data):
            return data.replace(b"PK\x03\x04" + data[4:26] + b"\x05\x00", b"PK\x03\x04" + data[4:26] + b"\x05\x00", 1) \
                .replace(b"a.txt", b"b.txt", 1)

        def no_local_header(data):
            return b"JUNK" + data[4:]

        def damaged_data(data):
            at = data.index(b"content of a")
            return data[:at] + b"C" + data[at + 1:]

        def wrong_descriptor(data):
            # The descriptor's CRC-32 follows its signature.
            at = data.index(b"PK\x07\x08") + 4
            return data[:at] + bytes(4) + data[at + 4:]

        # (name, written by streaming, how the package is spoilt)
        cases = [("local name differs", False, other_local_name), ("no local header", False, no_local_header),
                 ("data descriptor differs", True, wrong_descriptor), ("damaged data", False, damaged_data),
                 ("not a ZIP", False, lambda data: b"not a zip")]
        for name, unseekable, spoil in cases:
            with self.subTest(name):
                buffer = io.BytesIO()
                with zipfile.ZipFile(Unseekable(buffer) if unseekable else buffer, "w") as archive:
                    with archive.open("a.txt", "w") as sink:
                        sink.write(b"content of a")
                path = os.path.join(self.work.name, "spoilt.zip")
                write(path, spoil(buffer.getvalue()))
                with self.assertRaises(publish.PublishError):
                    publish.package_manifest(path, "6.1")

    def test_manifest_is_never_replaced(self):
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}):
            # A package published before there were manifests gets one, in a newly signed document.
            self.assertEqual(publish.main(["publish.py", "--key", self.key, "--format", "v2", self.release, "6.1",
                                           self.root]), 0)
            self.assertFalse(os.path.exists(self.manifest("6.1")))
            publish.publish(self.release, "6.1", self.root, self.key)
            entry = self.entry()
            self.assertEqual(entry["serial"], "2")
            with open(self.manifest("6.1"), "rb") as manifest:
                content = manifest.read()
            self.assertEqual(entry["manifest"]["sha256"], hashlib.sha256(content).hexdigest())
            # Going back to v2 drops the manifest member, which that signature does not cover.
            publish.publish(self.release, "6.1", self.root, self.key, text_format="v2")
            self.assertEqual(sorted(self.entry()), ["serial", "sha256", "signature", "size", "version"])
            # A manifest of other bytes under the name stops the run.
            write(self.manifest("6.1"), b"{}")
            document = self.read_latest()
            result = self.run_publish(self.release, "6.1", self.root)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("already exists with other bytes", result.stderr)
        self.assertEqual(self.read_latest(), document)
        with open(self.manifest("6.1"), "rb") as manifest:
            self.assertEqual(manifest.read(), b"{}")

    def read_latest(self):
        with open(self.latest, "rb") as document:
            return document.read()

    def entry(self):
        return json.loads(self.read_latest())["duno6"]

    def test_republished_version_with_other_bytes_is_refused(self):
        self.assertEqual(self.run_publish(self.release, "6.1", self.root).returncode, 0)
        document = self.read_latest()
        with open(self.package("6.1"), "rb") as package:
            published = package.read()
        write(os.path.join(self.release, "Windows", "Qt6Core.dll"), os.urandom(1000))
        result = self.run_publish(self.release, "6.1", self.root)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("already exists with other bytes", result.stderr)
        # Neither the package nor the document changed, and no temporary file stays.
        with open(self.package("6.1"), "rb") as package:
            self.assertEqual(package.read(), published)
        self.assertEqual(self.read_latest(), document)
        self.assertEqual(self.published_files(),
                         ["download/.publish.lock", "download/duno/DUNO_6.1.manifest.json", "download/duno/DUNO_6.1.zip",
                          "download/latest.json"])

    def test_same_bytes_again_signs_nothing(self):
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1700000000"}):
            publish.publish(self.release, "6.0", self.root, self.key)
            publish.publish(self.release, "6.1", self.root, self.key)
            document = self.read_latest()
            before = os.stat(self.package("6.1"))
            signing = mock.Mock(side_effect=publish.sign)
            with mock.patch.object(publish, "sign", signing):
                self.assertEqual(publish.main(["publish.py", "--key", self.key, self.release, "6.1", self.root]), 0)
            # The document already names this package: it stays as it was, unsigned again.
            signing.assert_not_called()
            self.assertEqual(self.read_latest(), document)
            after = os.stat(self.package("6.1"))
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            # Going back to an earlier package on purpose is a new document, with a higher serial.
            earlier = os.stat(self.package("6.0"))
            self.assertEqual(publish.main(["publish.py", "--key", self.key, self.release, "6.0", self.root]), 0)
            entry = self.entry()
            self.assertEqual((entry["version"], entry["serial"]), ("6.0", "3"))
            manifest = (entry["manifest"]["path"], int(entry["manifest"]["size"]), entry["manifest"]["sha256"])
            self.assertTrue(verifies(self.public_key,
                                     signed_text_v3(manifest, 3, "6.0", int(entry["size"]), entry["sha256"]),
                                     entry["signature"]))
            self.assertEqual(os.stat(self.package("6.0")).st_ino, earlier.st_ino)
        self.assertEqual(self.published_files(), ["download/.publish.lock", "download/duno/DUNO_6.0.manifest.json",
                                                  "download/duno/DUNO_6.0.zip", "download/duno/DUNO_6.1.manifest.json",
                                                  "download/duno/DUNO_6.1.zip", "download/latest.json"])

    def test_serial_goes_up_by_one(self):
        # (document before, serial option, serial after)
        cases = [
            ("none", None, None, "1"),
            ("before serials", {"version": "5.9", "size": "1", "sha256": "0" * 64, "signature": "x"}, None, "1"),
            ("from 7", {"version": "6.0", "serial": "7"}, None, "8"),
            ("large", {"version": "6.0", "serial": "99999999999999998"}, None, "99999999999999999"),
            ("option above", {"version": "6.0", "serial": "7"}, "20", "20"),
            ("option one above", {"version": "6.0", "serial": "7"}, "8", "8"),
        ]
        for name, entry, option, expected in cases:
            with self.subTest(name):
                if entry is not None:
                    write(self.latest, json.dumps({"duno6": entry}).encode())
                serial = ["--serial", option] if option else []
                result = self.run_publish(*serial, self.release, "6.1-" + name.replace(" ", "-"), self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.entry()["serial"], expected)
                os.unlink(self.latest)
        # Publishing in a row counts on from the document each run finds.
        for expected in ("1", "2", "3"):
            self.assertEqual(self.run_publish(self.release, "7." + expected, self.root).returncode, 0)
            self.assertEqual(self.entry()["serial"], expected)

    def test_serial_never_goes_back(self):
        # (document's serial, serial option, what the refusal says, exit status)
        cases = [
            ('"7"', "7", "not above the current document's 7", 1),
            ('"7"', "6", "not above the current document's 7", 1),
            ('"7"', "0", "not above the current document's 7", 1),
            ('"7"', "-8", "usage", 2),
            ('"7"', "08", "usage", 2),
            ('"7"', "x", "usage", 2),
            ('"07"', None, "not a string of decimal digits", 1),
            ('"-1"', None, "not a string of decimal digits", 1),
            ("7", None, "not a string of decimal digits", 1),
            ('"1234567890123456789"', None, "not a string of decimal digits", 1),
        ]
        for current, option, message, status in cases:
            with self.subTest(current=current, option=option):
                original = ('{"duno6": {"version": "6.0", "serial": %s}}' % current).encode()
                write(self.latest, original)
                serial = ["--serial", option] if option else []
                result = self.run_publish(*serial, self.release, "6.1", self.root)
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.read_latest(), original)
                self.assertFalse(os.path.exists(self.packages) and os.listdir(self.packages))

    def test_unusable_keys_are_refused(self):
        other = os.path.join(self.work.name, "keys")
        os.makedirs(other)
        ec_key = os.path.join(other, "ec.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", ec_key], check=True, capture_output=True, timeout=60)
        public_only = os.path.join(other, "public.pem")
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", public_only],
                       check=True, capture_output=True, timeout=60)
        garbage = os.path.join(other, "garbage.pem")
        write(garbage, b"not a key")
        for name, key in {"missing": os.path.join(other, "none.pem"), "not Ed25519": ec_key,
                          "public key only": public_only, "not a key": garbage}.items():
            with self.subTest(name):
                result = run_tool(PUBLISH, "--key", key, self.release, "6.1", self.root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("publish:", result.stderr)
                self.assertEqual(self.published_files(), [])

    def test_failed_signature_changes_nothing(self):
        original = json.dumps({"duno6": {"version": "6.1"}}).encode()
        write(self.latest, original)
        write(self.package("6.1"), b"earlier package of the same version")

        def failing_sign(key_file, message):
            raise publish.PublishError("openssl could not sign")

        with mock.patch.object(publish, "sign", failing_sign):
            self.assertEqual(publish.main(["publish.py", "--key", self.key, self.release, "6.1", self.root]), 1)
        with open(self.latest, "rb") as document:
            self.assertEqual(document.read(), original)
        with open(self.package("6.1"), "rb") as package:
            self.assertEqual(package.read(), b"earlier package of the same version")
        self.assertEqual(self.published_files(),
                         ["download/.publish.lock", "download/duno/DUNO_6.1.zip", "download/latest.json"])

    def test_key_is_required(self):
        result = run_tool(PUBLISH, self.release, "6.1", self.root)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--key", result.stderr)
        self.assertEqual(self.published_files(), [])

    def test_make_signing_key(self):
        key = os.path.join(self.work.name, "new.key")
        made = run_tool(MAKE_KEY, key)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        public_key = made.stdout.strip()
        self.assertEqual(len(base64.b64decode(public_key, validate=True)), 32)
        self.assertNotEqual(public_key, self.public_key)
        self.assertEqual(run_tool(MAKE_KEY, "--public", key).stdout.strip(), public_key)
        with open(key, "rb") as existing:
            before = existing.read()
        again = run_tool(MAKE_KEY, key)
        self.assertEqual(again.returncode, 1)
        with open(key, "rb") as existing:
            self.assertEqual(existing.read(), before)
        self.assertEqual(run_tool(MAKE_KEY).returncode, 2)

    def purge_runs(self, record):
        if not os.path.exists(record):
            return []
        with open(record, encoding="utf-8") as runs:
            return [json.loads(line) for line in runs]

    def test_purge_command_gets_the_url(self):
        recorder = os.path.join(self.work.name, "recorder.py")
        write(recorder, RECORDER.encode())
        command = shlex.join([sys.executable, recorder])
        url = DEFAULT_LATEST_URL
        # (name, arguments after the command, what it is run with, its exit status, the tool's)
        cases = [
            ("URL appended", "", [url], 0, 0),
            ("placeholder", "--target={url} 'two words'", ["--target=" + url, "two words"], 0, 0),
            ("placeholder twice", "{url} x{url}", [url, "x" + url], 0, 0),
            # Never through a shell: its characters reach the command as they are.
            ("no shell", "$HOME ; `false` 2>&1", ["$HOME", ";", "`false`", "2>&1", url], 0, 0),
            ("failing", "", [url], 5, 3),
        ]
        for number, (name, arguments, expected, status, tool_status) in enumerate(cases):
            with self.subTest(name):
                record = os.path.join(self.work.name, "record-%d" % number)
                version = "6.%d" % number
                result = run_tool(PUBLISH, "--key", self.key, "--purge-cmd", (command + " " + arguments).strip(),
                                  self.release, version, self.root,
                                  env={"RECORD": record, "LATEST": self.latest, "STATUS": str(status)})
                self.assertEqual(result.returncode, tool_status, result.stderr)
                self.assertIn("exited with status %d" % status, result.stdout)
                # Run once, after latest.json names the new version; a failure does not undo it.
                self.assertEqual(self.purge_runs(record), [{"arguments": expected, "version": version}])
                self.assertEqual(self.entry()["version"], version)
                if tool_status:
                    self.assertIn("purge command failed (exit status %d)" % status, result.stderr)
        # The same publication again changes nothing but purges again: a failed purge is retried so.
        record = os.path.join(self.work.name, "record-again")
        document = self.read_latest()
        result = run_tool(PUBLISH, "--key", self.key, "--purge-cmd", command, self.release, "6.4", self.root,
                          env={"RECORD": record, "LATEST": self.latest})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_latest(), document)
        self.assertEqual(self.purge_runs(record), [{"arguments": [url], "version": "6.4"}])

    def test_purge_command_that_cannot_run(self):
        missing = os.path.join(self.work.name, "no-such-purge")
        result = self.run_publish("--purge-cmd", missing, self.release, "6.1", self.root)
        self.assertEqual(result.returncode, 3, result.stdout)
        self.assertIn("cannot run the purge command", result.stderr)
        self.assertEqual(self.entry()["version"], "6.1")

    def test_wrong_edge_options(self):
        # (options, what the refusal says)
        cases = [
            (["--purge-cmd", ""], "--purge-cmd is empty"),
            (["--purge-cmd", "'unclosed"], "--purge-cmd"),
            (["--check-url", "http://127.0.0.1/"], "https://"),
            (["--check-url", "127.0.0.1"], "https://"),
            (["--ca-file", self.key], "--ca-file is for --check-url"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = self.run_publish(*options, self.release, "6.1", self.root)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("usage", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.published_files(), [])

    def test_unreachable_check_url_switches_nothing(self):
        original = json.dumps({"duno6": {"version": "6.0", "serial": "3"}}).encode()
        write(self.latest, original)
        with socket.socket() as closed:  # a loopback port nothing listens on
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        record = os.path.join(self.work.name, "record")
        recorder = os.path.join(self.work.name, "recorder.py")
        write(recorder, RECORDER.encode())
        result = run_tool(PUBLISH, "--key", self.key, "--check-url", "https://127.0.0.1:%d/" % port,
                          "--purge-cmd", shlex.join([sys.executable, recorder]), self.release, "6.1", self.root,
                          env={"RECORD": record, "LATEST": self.latest})
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("cannot read https://127.0.0.1:%d/download/duno/DUNO_6.1.zip" % port, result.stderr)
        self.assertEqual(self.read_latest(), original)
        self.assertEqual(self.purge_runs(record), [])

    def test_missing_host_root_is_refused(self):
        result = self.run_publish(self.release, "6.1", os.path.join(self.work.name, "typo"))
        self.assertEqual(result.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.work.name, "typo")))


if __name__ == "__main__":
    unittest.main()
