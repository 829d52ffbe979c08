"""scripts/windows-sdk.sh --from and --pack: a prebuilt prefix is restored into the cache only
when it is exactly the prefix this checkout would build, where its files expect to live."""

import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "scripts", "windows-sdk.sh")
REFUSED = 4


def sdk(cache, *args):
    return subprocess.run(["bash", SCRIPT, *args], capture_output=True, text=True,
                          env=dict(os.environ, TAVO_WINDOWS_SDK_CACHE=cache))


def host_qt():
    return subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "qt6-base-dev"],
                          capture_output=True, text=True, check=True).stdout


ZIP_VERSION = "1.7.3-1"
SSL_VERSION = "3.0.20-1~deb12u2"


def sanitized(text):
    return text.replace("~", "_").replace("+", "_").replace(":", "_")


class Member:
    """One entry of a test archive."""

    def __init__(self, name, data=b"", kind=tarfile.REGTYPE, target=""):
        self.name, self.data, self.kind, self.target = name, data, kind, target


class WindowsSdkArchive(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.cache = os.path.join(self.work, "cache")
        pattern = sdk(self.cache, "--pattern")
        self.assertEqual(pattern.returncode, 0, pattern.stderr)
        self.key = pattern.stdout.strip().rsplit("-", 1)[1]
        self.name = pattern.stdout.strip().replace("zip*", "zip" + sanitized(ZIP_VERSION)) \
            .replace("ssl*", "ssl" + sanitized(SSL_VERSION))

    def tearDown(self):
        shutil.rmtree(self.work)

    def prefix_members(self, name=None, marker=None, cache=None):
        """A small prefix as the build leaves it: the marker, the toolchain naming its folder."""
        name = name or self.name
        marker = marker or f"{host_qt()} {ZIP_VERSION} {SSL_VERSION}"
        toolchain = f'set(TAVO_WINDOWS_SDK "{cache or self.cache}/{name}")\n'
        return [
            Member(name + "/", kind=tarfile.DIRTYPE),
            Member(name + "/.complete", (marker + "\n").encode()),
            Member(name + "/share/tavo/toolchain.cmake", toolchain.encode()),
            Member(name + "/bin/qt-cmake", b"#!/bin/sh\n"),
        ]

    def pack(self, members, checksum=True):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for member in members:
                info = tarfile.TarInfo(member.name.rstrip("/"))
                info.type, info.linkname, info.size = member.kind, member.target, len(member.data)
                info.mode = 0o755 if member.kind == tarfile.DIRTYPE else 0o644
                tar.addfile(info, io.BytesIO(member.data) if member.kind == tarfile.REGTYPE else None)
        path = os.path.join(self.work, self.name + ".tar.zst")
        subprocess.run(["zstd", "-q", "-f", "-o", path], input=buffer.getvalue(), check=True)
        if checksum:
            self.write_checksum(path)
        return path

    @staticmethod
    def write_checksum(path):
        with open(path, "rb") as archive:
            digest = hashlib.sha256(archive.read()).hexdigest()
        with open(path + ".sha256", "w") as out:
            out.write(f"{digest}  {os.path.basename(path)}\n")

    def assert_nothing_restored(self, result, reason):
        self.assertEqual(result.returncode, REFUSED, result.stdout + result.stderr)
        self.assertIn("refused", result.stderr)
        self.assertIn(reason, result.stderr)
        left = os.listdir(self.cache) if os.path.isdir(self.cache) else []
        self.assertEqual(left, [], "the cache was changed by a refused archive")
        self.assertEqual(sdk(self.cache, "--cached").returncode, 3)

    def test_matching_archive_is_restored_and_reused(self):
        result = sdk(self.cache, "--from", self.pack(self.prefix_members()))
        self.assertEqual(result.returncode, 0, result.stderr)
        prefix = os.path.join(self.cache, self.name)
        self.assertEqual(result.stdout.strip().splitlines()[-1], prefix)
        self.assertEqual(sorted(os.listdir(self.cache)), [self.name], "staging left behind")
        cached = sdk(self.cache, "--cached")
        self.assertEqual(cached.returncode, 0, cached.stderr)
        self.assertEqual(cached.stdout.strip().splitlines()[-1], prefix)

    def test_pack_makes_an_archive_that_restores_the_same_files(self):
        self.assertEqual(sdk(self.cache, "--from", self.pack(self.prefix_members())).returncode, 0)
        packed = os.path.join(self.work, "again", self.name + ".tar.zst")
        result = sdk(self.cache, "--pack", packed)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.cache, self.name, "share/tavo/toolchain.cmake")) as original:
            toolchain = original.read()
        shutil.rmtree(os.path.join(self.cache, self.name))
        result = sdk(self.cache, "--from", packed)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.cache, self.name, "share/tavo/toolchain.cmake")) as restored:
            self.assertEqual(restored.read(), toolchain)

    def test_pack_without_a_prefix_fails(self):
        result = sdk(self.cache, "--pack", os.path.join(self.work, "none.tar.zst"))
        self.assertEqual(result.returncode, 3)
        self.assertFalse(os.path.exists(os.path.join(self.work, "none.tar.zst")))

    def test_tampered_archives_are_refused(self):
        other_key = "0" * 12 if self.key != "0" * 12 else "1" * 12
        renamed = self.name[: -len(self.key)] + other_key
        other_qt = "qt5.15.8_dfsg-3" + self.name[self.name.index("-zip"):]
        cases = {
            "another key": (self.prefix_members(name=renamed), "other options"),
            "another Qt": (self.prefix_members(name=other_qt), "another Qt"),
            "a file added beside the folder": (
                self.prefix_members() + [Member("extra.dll", b"MZ")], "more than one folder"),
            "no marker": ([m for m in self.prefix_members() if not m.name.endswith(".complete")],
                          "no .complete marker"),
            "a marker of other sources": (
                self.prefix_members(marker=f"{host_qt()} 1.9.2-1 {SSL_VERSION}"), "does not match"),
            "a link inside": (self.prefix_members() + [
                Member(self.name + "/bin/libssl.dll", kind=tarfile.SYMTYPE, target="/etc/passwd")],
                "other than files and folders"),
            "a name that leaves the folder": (
                self.prefix_members() + [Member(self.name + "/../outside", b"x")], "leaves its folder"),
            "built in another cache folder": (
                self.prefix_members(cache="/var/cache/elsewhere"), "the only place its files work"),
        }
        for case, (members, reason) in cases.items():
            with self.subTest(case):
                self.assert_nothing_restored(sdk(self.cache, "--from", self.pack(members)), reason)

    def test_archive_changed_after_its_checksum_is_refused(self):
        path = self.pack(self.prefix_members())
        with open(path, "r+b") as archive:
            archive.seek(os.path.getsize(path) // 2)
            byte = archive.read(1)
            archive.seek(-1, os.SEEK_CUR)
            archive.write(bytes([byte[0] ^ 0x01]))
        self.assert_nothing_restored(sdk(self.cache, "--from", path), "SHA-256")

    def test_archive_without_checksum_or_missing_is_refused(self):
        path = self.pack(self.prefix_members(), checksum=False)
        self.assert_nothing_restored(sdk(self.cache, "--from", path), ".sha256 beside it")
        self.assert_nothing_restored(sdk(self.cache, "--from", path + ".gone"), "no such file")


if __name__ == "__main__":
    unittest.main()
