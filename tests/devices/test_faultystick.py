"""The stick that lies (tests/devices/faultystick.c), mounted for real: what each fault does
to the bytes read back through the mount, that the device's speed holds across files, and
that its statistics count what passed.

Usage: test_faultystick.py FAULTYSTICK_PROGRAM
Needs root and /dev/fuse; without them it says so and is skipped (exit 77)."""

import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
BLOCK = 4096
PROGRAM = None


def pattern(seed, size):
    """Bytes that differ from block to block and from file to file, never zero."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += bytes([(seed * 37 + block * 11 + i) % 251 + 1 for i in range(BLOCK)])
        block += 1
    return bytes(out[:size])


def mounted(path):
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == path for line in mounts)


class Stick:
    """faultystick with OPTIONS over a fresh backing folder, mounted until close()."""

    def __init__(self, *options):
        self.work = tempfile.mkdtemp(prefix="tavo-faultystick.")
        self.backing = os.path.join(self.work, "backing")
        self.root = os.path.join(self.work, "stick")
        self.stats_file = os.path.join(self.work, "stats")
        os.makedirs(self.backing)
        os.makedirs(self.root)
        self.log = open(os.path.join(self.work, "log"), "w")
        self.process = subprocess.Popen(
            [PROGRAM, "--stats", self.stats_file, *options, self.backing, self.root, "-f",
             "-o", "fsname=faultystick-test"], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not mounted(self.root):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError("faultystick %s did not mount" % " ".join(options))
            time.sleep(0.05)

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data, chunk=65536):
        with open(self.path(name), "wb", buffering=0) as out:
            for start in range(0, len(data), chunk):
                out.write(data[start:start + chunk])

    def read(self, name):
        with open(self.path(name), "rb", buffering=0) as source:
            return source.read()

    def stats(self):
        """The statistics the program writes on SIGUSR1."""
        before = os.stat(self.stats_file).st_mtime_ns
        self.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while os.stat(self.stats_file).st_mtime_ns == before and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(self.stats_file) as lines:
            return {key: int(value) for key, value in (line.strip().split("=") for line in lines)}

    def close(self):
        if mounted(self.root):
            subprocess.run(["umount", self.root], check=False)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


class FaultyStickTest(unittest.TestCase):
    def stick(self, *options):
        stick = Stick(*options)
        self.addCleanup(stick.close)
        return stick

    def test_capacity_faults(self):
        # 16 blocks really there; two files of 10 blocks each, written one after the other.
        capacity = 16 * BLOCK
        first, second = pattern(1, 10 * BLOCK), pattern(2, 10 * BLOCK)
        rows = [
            # mode, what the first file reads back, what the second reads back
            ("--lose", first, second[:6 * BLOCK] + bytes(4 * BLOCK)),
            # The second file's last 4 blocks land on the first file's first 4.
            ("--wrap", second[6 * BLOCK:] + first[4 * BLOCK:], second),
        ]
        for mode, first_read, second_read in rows:
            with self.subTest(mode):
                stick = self.stick("--capacity", str(capacity), mode)
                stick.write("first.bin", first)
                stick.write("second.bin", second)
                self.assertEqual(os.path.getsize(stick.path("second.bin")), len(second))
                self.assertEqual(stick.read("first.bin"), first_read)
                self.assertEqual(stick.read("second.bin"), second_read)
                stats = stick.stats()
                self.assertEqual(stats["bytes_written"], 20 * BLOCK)
                self.assertEqual(stats["bytes_read"], 20 * BLOCK)
                self.assertEqual(stats["blocks_allocated"], 20)

    def test_capacity_counts_bytes_ever_written(self):
        # What a file took stays taken when it is deleted or rewritten: a stick that lies
        # about its size does not know which blocks the file system freed.
        stick = self.stick("--capacity", str(16 * BLOCK), "--lose")
        stick.write("gone.bin", pattern(3, 8 * BLOCK))
        os.unlink(stick.path("gone.bin"))
        stick.write("rewritten.bin", pattern(4, 4 * BLOCK))
        stick.write("rewritten.bin", pattern(5, 6 * BLOCK))
        self.assertEqual(stick.read("rewritten.bin"), pattern(5, 4 * BLOCK) + bytes(2 * BLOCK))
        # A block written again stays where it was: kept, or lost.
        with open(stick.path("rewritten.bin"), "r+b", buffering=0) as out:
            out.write(pattern(6, BLOCK))
            out.seek(5 * BLOCK)
            out.write(pattern(6, BLOCK))
        self.assertEqual(stick.read("rewritten.bin"),
                         pattern(6, BLOCK) + pattern(5, 4 * BLOCK)[BLOCK:] + bytes(2 * BLOCK))

    def test_fail_after(self):
        limit = 100000
        rows = [
            # options, whether a change of a name fails once writes do
            ((), False),
            (("--fail-metadata",), True),
        ]
        for options, changes_fail in rows:
            with self.subTest(options=options):
                stick = self.stick("--fail-after", str(limit), *options)
                os.mkdir(stick.path("folder"))
                with open(stick.path("folder/big.bin"), "wb", buffering=0) as out:
                    written = 0
                    with self.assertRaises(OSError) as refused:
                        while True:
                            written += out.write(pattern(7, 65536))
                    self.assertEqual(refused.exception.errno, errno.EIO)
                    self.assertEqual(written, limit)
                    with self.assertRaises(OSError) as sync:
                        os.fsync(out.fileno())
                    self.assertEqual(sync.exception.errno, errno.EIO)
                self.assertEqual(stick.read("folder/big.bin"), pattern(7, 65536) + pattern(7, limit - 65536))
                if changes_fail:
                    for change in (lambda: open(stick.path("other.bin"), "wb"),
                                   lambda: os.rename(stick.path("folder"), stick.path("moved")),
                                   lambda: os.unlink(stick.path("folder/big.bin"))):
                        with self.assertRaises(OSError) as refused:
                            change()
                        self.assertEqual(refused.exception.errno, errno.EIO)
                    self.assertEqual(os.listdir(stick.backing), ["folder"])
                    self.assertEqual(os.listdir(os.path.join(stick.backing, "folder")), ["big.bin"])
                else:
                    with open(stick.path("other.bin"), "wb", buffering=0) as out:
                        with self.assertRaises(OSError) as refused:
                            out.write(b"x")
                        self.assertEqual(refused.exception.errno, errno.EIO)
                    os.rename(stick.path("folder"), stick.path("moved"))
                    self.assertEqual(sorted(os.listdir(stick.backing)), ["moved", "other.bin"])
                    self.assertEqual(os.path.getsize(os.path.join(stick.backing, "other.bin")), 0)
                self.assertGreater(stick.stats()["writes_refused"], 0)

    def test_rates_hold_across_files(self):
        # 4 MiB at 2 MiB/s: two seconds, whether in one file or two written at once.
        rate = 2 * 1048576
        rows = [
            ("one file", "--write-rate", [("one.bin", 4 * 1048576)]),
            ("two files at once", "--write-rate", [("a.bin", 2 * 1048576), ("b.bin", 2 * 1048576)]),
            ("read back", "--read-rate", [("read.bin", 4 * 1048576)]),
        ]
        for name, option, files in rows:
            with self.subTest(name):
                stick = self.stick(option, str(rate))
                data = {file: pattern(8, size) for file, size in files}
                if option == "--read-rate":
                    for file, size in files:
                        stick.write(file, data[file])
                read = {}
                if option == "--read-rate":
                    work = [threading.Thread(target=lambda f=file: read.update({f: stick.read(f)})) for file, _ in files]
                else:
                    work = [threading.Thread(target=stick.write, args=(file, data[file])) for file, _ in files]
                started = time.monotonic()
                for thread in work:
                    thread.start()
                for thread in work:
                    thread.join()
                elapsed = time.monotonic() - started
                self.assertGreaterEqual(elapsed, 1.5, "4 MiB at 2 MiB/s took %.2f s" % elapsed)
                self.assertLess(elapsed, 20)
                for file, _ in files:
                    with open(os.path.join(stick.backing, file), "rb") as backing:
                        self.assertEqual(backing.read(), data[file])
                    if option == "--read-rate":
                        self.assertEqual(read.get(file), data[file])

    def test_pass_through(self):
        # The listing is the backing folder's, nothing of the device's own in it: a file
        # deleted while open leaves no hidden copy behind.
        stick = self.stick()
        os.makedirs(stick.path("a/b"))
        stick.write("a/b/file.txt", b"content")
        os.rename(stick.path("a/b/file.txt"), stick.path("a/moved.txt"))
        with open(stick.path("a/open.txt"), "wb", buffering=0) as held:
            os.unlink(stick.path("a/open.txt"))
            self.assertEqual(sorted(os.listdir(stick.path("a"))), ["b", "moved.txt"])
            held.write(b"still writable")
        self.assertEqual(sorted(os.listdir(os.path.join(stick.backing, "a"))), ["b", "moved.txt"])
        self.assertEqual(stick.read("a/moved.txt"), b"content")
        os.rmdir(stick.path("a/b"))
        self.assertEqual(os.listdir(stick.path("a")), ["moved.txt"])
        # Several hundred names: the listing is read in pieces.
        for i in range(600):
            open(stick.path("a/%04d" % i), "w").close()
        self.assertEqual(len(os.listdir(stick.path("a"))), 601)
        stats = stick.stats()
        self.assertEqual(stats["bytes_written"], len(b"content") + len(b"still writable"))

    def test_statistics_at_unmount(self):
        stick = self.stick()
        stick.write("file.bin", pattern(9, 300000))
        self.assertEqual(stick.read("file.bin"), pattern(9, 300000))
        subprocess.run(["umount", stick.root], check=True)
        stick.process.wait(timeout=10)
        with open(stick.stats_file) as lines:
            stats = dict(line.strip().split("=") for line in lines)
        self.assertEqual(int(stats["bytes_written"]), 300000)
        self.assertEqual(int(stats["bytes_read"]), 300000)


def main():
    global PROGRAM
    if len(sys.argv) < 2:
        print("usage: test_faultystick.py FAULTYSTICK_PROGRAM", file=sys.stderr)
        return 2
    PROGRAM = sys.argv.pop(1)
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("test_faultystick: skipped: mounting the faulty stick needs root and /dev/fuse")
        return SKIP
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
