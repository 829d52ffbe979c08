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
MIB = 1048576
CHUNK = 65536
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
    """faultystick with OPTIONS over a fresh backing folder holding the files BEFORE (name:
    bytes), mounted until close()."""

    def __init__(self, *options, before=None):
        self.work = tempfile.mkdtemp(prefix="tavo-faultystick.")
        self.backing = os.path.join(self.work, "backing")
        self.root = os.path.join(self.work, "stick")
        self.stats_file = os.path.join(self.work, "stats")
        os.makedirs(self.backing)
        os.makedirs(self.root)
        for name, data in (before or {}).items():
            with open(os.path.join(self.backing, name), "wb") as out:
                out.write(data)
        self.log = open(os.path.join(self.work, "log"), "w")
        self.process = subprocess.Popen(
            [PROGRAM, "--stats", self.stats_file, *options, self.backing, self.root, "-f",
             "-o", "fsname=faultystick-test"], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        # The mount shows before the program has answered the kernel's first call, which
        # writes the first statistics.
        while not mounted(self.root) or not os.path.exists(self.stats_file):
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
        # Each is a new file renamed over the last: a new inode, where the clock may not tick.
        before = os.stat(self.stats_file).st_ino
        self.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while os.stat(self.stats_file).st_ino == before:
            if time.monotonic() > deadline:
                raise AssertionError("faultystick wrote no statistics on SIGUSR1")
            time.sleep(0.01)
        return self.read_stats()

    def read_stats(self):
        with open(self.stats_file) as lines:
            return {key: int(value) for key, value in (line.strip().split("=") for line in lines)}

    def unmount(self):
        """Unmounted and the program ended: its last statistics."""
        subprocess.run(["umount", self.root], check=True)
        self.process.wait(timeout=10)
        return self.read_stats()

    def backing_files(self):
        """Every regular file of the backing folder, by its path there, with its bytes."""
        files = {}
        for folder, _, names in os.walk(self.backing):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as source:
                    files[os.path.relpath(path, self.backing)] = source.read()
        return files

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
    def stick(self, *options, before=None):
        stick = Stick(*options, before=before)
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

    def write_at(self, stick, writes):
        """Each (name, offset, size) of WRITES in turn, one write call each."""
        files = {}
        try:
            for name, offset, size in writes:
                if name not in files:
                    files[name] = os.open(stick.path(name), os.O_RDWR | os.O_CREAT, 0o644)
                self.assertEqual(os.pwrite(files[name], pattern(offset // CHUNK, size), offset), size)
        finally:
            for fd in files.values():
                os.close(fd)

    def test_open_units_closed(self):
        # Two units of 1 MiB open at once; a write elsewhere closes the least recently used
        # and pays what was not written of it since it was opened.
        units = ("--open-units", "2", "--unit-size", str(MIB))
        fast = ("--write-rate", str(64 * MIB))

        def in_turn(areas, rounds, name="a.bin", size=MIB):
            return [(name, area * size + i * CHUNK, CHUNK) for i in range(rounds) for area in areas]

        rest = MIB - CHUNK
        rows = [
            # what is written, the options, its writes, units closed, bytes charged for them
            ("two areas in turn", units + fast, in_turn((0, 1), 8), 0, 0),
            # Each switch after the first two closes the unit written one switch before.
            ("three areas in turn", units + fast, in_turn((0, 1, 2), 4), 10, 10 * rest),
            ("three areas in turn, no write rate", units, in_turn((0, 1, 2), 4), 10, 10 * rest),
            ("sequential through eight units", units + fast, [("a.bin", i * CHUNK, CHUNK) for i in range(128)], 6, 0),
            # Without the unit after the boundary, the third opens with none to close.
            ("a write across a unit's end", units + fast,
             [("a.bin", MIB - CHUNK, 2 * CHUNK), ("a.bin", 2 * MIB, CHUNK)], 1, rest),
            # 16 writes of one 64 KiB: its unit counts as filled.
            ("the same bytes written again count again", units + fast,
             [("a.bin", 0, CHUNK)] * 16 + [("a.bin", MIB, CHUNK), ("a.bin", 2 * MIB, CHUNK)], 1, 0),
            ("each file its own units", units + fast,
             [(name, i * CHUNK, CHUNK) for i in range(4) for name in ("a.bin", "b.bin", "c.bin")], 10, 10 * rest),
            # Blocks are placed one after the other as first written: 6 MiB from three files
            # in turn fill six units in order.
            ("with --capacity, the blocks' real places", units + fast + ("--capacity", str(64 * MIB), "--lose"),
             [(name, i * CHUNK, CHUNK) for i in range(32) for name in ("a.bin", "b.bin", "c.bin")], 4, 0),
            ("4 MiB units unless told", ("--open-units", "2"),
             in_turn((0, 1, 2), 4, size=4 * MIB), 10, 10 * (4 * MIB - CHUNK)),
        ]
        for name, options, writes, closes, close_bytes in rows:
            with self.subTest(name):
                stick = self.stick(*options)
                self.write_at(stick, writes)
                stats = stick.stats()
                self.assertEqual(stats["bytes_written"], sum(size for _, _, size in writes))
                self.assertEqual(stats["unit_closes"], closes)
                self.assertEqual(stats["unit_close_bytes"], close_bytes)

    def test_open_units_cost_time(self):
        # 1 MiB at 4 MiB/s, in 64 KiB writes: about 0.25 s over two areas; over three, 14
        # closes of 960 KiB each add about 3.3 s.
        elapsed = {}
        for areas in (2, 3):
            with self.subTest(areas=areas):
                stick = self.stick("--open-units", "2", "--unit-size", str(MIB), "--write-rate", str(4 * MIB))
                writes = [("a.bin", (i % areas) * MIB + (i // areas) * CHUNK, CHUNK) for i in range(16)]
                started = time.monotonic()
                self.write_at(stick, writes)
                elapsed[areas] = time.monotonic() - started
                self.assertEqual(stick.stats()["unit_closes"], 0 if areas == 2 else 14)
                self.assertLess(elapsed[areas], 30)
        self.assertGreater(elapsed[3] - elapsed[2], 2.0, "two areas %.2f s, three %.2f s" % (elapsed[2], elapsed[3]))

    def test_open_units_options_refused(self):
        rows = [
            ("a unit size alone", ("--unit-size", str(MIB))),
            ("no unit open", ("--open-units", "0")),
            ("units of no size", ("--open-units", "2", "--unit-size", "0")),
        ]
        for name, options in rows:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="tavo-faultystick.")
                mount = os.path.join(work, "stick")
                os.makedirs(mount)
                self.addCleanup(shutil.rmtree, work, ignore_errors=True)
                # Should it mount after all, the program is ended at the timeout.
                self.addCleanup(lambda: mounted(mount) and subprocess.run(["umount", "-l", mount]))
                run = subprocess.run([PROGRAM, *options, work, mount, "-f"], capture_output=True, timeout=10)
                self.assertEqual(run.returncode, 2)
                self.assertIn(b"--open-units", run.stderr)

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

    def test_changes_counted(self):
        # One count for each call that changes the stick, none for what only looks at it.
        stick = self.stick()
        p = stick.path

        def write(name, data, mode="r+b"):
            with open(p(name), mode, buffering=0) as out:
                out.write(data)

        def sync(name):
            fd = os.open(p(name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        def ftruncate(name, size):
            with open(p(name), "r+b", buffering=0) as out:
                out.truncate(size)

        def look():
            self.assertEqual(stick.read("b.txt"), b"xy")
            os.stat(p("b.txt"))
            os.listdir(stick.root)
            os.statvfs(stick.root)
            os.readlink(p("link"))
            os.access(p("b.txt"), os.R_OK)
            open(p("b.txt"), "r+b").close()

        rows = [
            # what is done, how many changes it is
            ("create", lambda: os.close(os.open(p("a.txt"), os.O_WRONLY | os.O_CREAT, 0o644)), 1),
            ("write", lambda: write("a.txt", b"xy"), 1),
            ("fsync", lambda: sync("a.txt"), 1),
            ("rename", lambda: os.rename(p("a.txt"), p("b.txt")), 1),
            ("symlink", lambda: os.symlink("b.txt", p("link")), 1),
            ("reads, listings, an open for writing", look, 0),
            ("hard link", lambda: os.link(p("b.txt"), p("c.txt")), 1),
            ("unlink", lambda: os.unlink(p("c.txt")), 1),
            ("truncate by name", lambda: os.truncate(p("b.txt"), 1), 1),
            ("ftruncate", lambda: ftruncate("b.txt", 2), 1),
            ("an open that truncates", lambda: open(p("b.txt"), "wb").close(), 1),
            ("chmod", lambda: os.chmod(p("b.txt"), 0o600), 1),
            ("chown", lambda: os.chown(p("b.txt"), 1, 1), 1),
            ("utimens", lambda: os.utime(p("b.txt"), (1, 2)), 1),
            ("mkdir", lambda: os.mkdir(p("d")), 1),
            ("fsyncdir", lambda: sync("d"), 1),
            ("rmdir", lambda: os.rmdir(p("d")), 1),
            ("mknod", lambda: os.mkfifo(p("fifo")), 1),
        ]
        counted = stick.stats()["changes"]
        self.assertEqual(counted, 0)
        for name, change, count in rows:
            with self.subTest(name):
                change()
                stats = stick.stats()
                self.assertEqual(stats["changes"] - counted, count)
                self.assertEqual(stats["cut"], 0)
                counted = stats["changes"]

    def test_cut_after(self):
        # Four changes in a row; the stick pulled at the Nth: it fails, all after it fails,
        # and the backing folder holds what the first N-1 made.
        def create(stick, files):
            files["fd"] = os.open(stick.path("a.txt"), os.O_RDWR | os.O_CREAT, 0o644)

        steps = [
            create,
            lambda stick, files: os.write(files["fd"], b"first"),
            lambda stick, files: os.rename(stick.path("a.txt"), stick.path("b.txt")),
            lambda stick, files: os.mkdir(stick.path("d")),
        ]
        rows = [
            # N, what the backing folder holds after the unmount
            (1, []),
            (2, [("a.txt", b"")]),
            (3, [("a.txt", b"first")]),
            (4, [("b.txt", b"first")]),
        ]
        for cut, left in rows:
            with self.subTest(cut_after=cut):
                stick = self.stick("--cut-after", str(cut))
                files = {}
                for step in steps[:cut - 1]:
                    step(stick, files)
                self.assertEqual(stick.stats()["cut"], 0)
                with self.assertRaises(OSError) as refused:
                    steps[cut - 1](stick, files)
                self.assertEqual(refused.exception.errno, errno.EIO)
                later = [
                    ("a listing", lambda: os.listdir(stick.root)),
                    ("a name not looked up before", lambda: os.stat(stick.path("never.txt"))),
                    ("statfs", lambda: os.statvfs(stick.root)),
                    ("a folder made", lambda: os.mkdir(stick.path("later"))),
                    ("a file made", lambda: open(stick.path("later.txt"), "wb")),
                ]
                if "fd" in files:
                    later += [("a write", lambda: os.write(files["fd"], b"more")),
                              ("a read", lambda: os.pread(files["fd"], 5, 0))]
                for name, operation in later:
                    with self.subTest(name):
                        with self.assertRaises(OSError) as refused:
                            operation()
                        self.assertEqual(refused.exception.errno, errno.EIO)
                if "fd" in files:
                    os.close(files["fd"])
                stats = stick.unmount()
                self.assertEqual(stats["cut"], 1)
                self.assertGreaterEqual(stats["changes"], cut)
                self.assertEqual(sorted(stick.backing_files().items()), left)
                self.assertEqual(sorted(os.listdir(stick.backing)), [name for name, _ in left])

    def test_cut_after_on_many_threads(self):
        # Eight threads writing a byte at a time, each to a file of its own (writes to one
        # folder's names, or to one file, the kernel would make one at a time): exactly the
        # changes before the Nth are made, each refused write is refused with EIO.
        threads, cut = 8, 501
        stick = self.stick("--cut-after", str(cut))
        files = [open(stick.path("t%d.bin" % t), "wb", buffering=0) for t in range(threads)]
        written, refused = [0] * threads, []

        def write(thread):
            for i in range(cut):
                try:
                    os.pwrite(files[thread].fileno(), b"x", i)
                except OSError as error:
                    refused.append(error.errno)
                    return
                written[thread] += 1

        work = [threading.Thread(target=write, args=(t,)) for t in range(threads)]
        for thread in work:
            thread.start()
        for thread in work:
            thread.join()
        for out in files:
            out.close()
        self.assertEqual(sum(written), cut - 1 - threads)
        self.assertEqual(refused, [errno.EIO] * threads)
        stick.unmount()
        self.assertEqual(sum(os.path.getsize(os.path.join(stick.backing, "t%d.bin" % t)) for t in range(threads)),
                         cut - 1 - threads)

    def test_lose_unsynced(self):
        old = pattern(10, 3 * BLOCK)
        new = pattern(11, 2 * BLOCK)

        def overwrite(stick, name, *pieces, sync=None):
            with open(stick.path(name), "r+b", buffering=0) as out:
                for offset, data in pieces:
                    out.seek(offset)
                    out.write(data)
                if sync:
                    sync(out.fileno())

        def written_synced_written(stick):
            with open(stick.path("f.bin"), "wb", buffering=0) as out:
                out.write(new[:BLOCK])
                os.fsync(out.fileno())
                out.seek(100)
                out.write(new)

        def renamed_unsynced(stick):
            stick.write("f.tmp", new)
            os.rename(stick.path("f.tmp"), stick.path("f.bin"))

        def truncated_and_grown(stick):
            os.truncate(stick.path("old.bin"), 100)
            overwrite(stick, "old.bin", (2 * BLOCK + 10, new))

        rows = [
            # what is done, the changes it is, what was in the backing folder before, what
            # is there after the cut
            ("written, synced, written again", written_synced_written, 4, {}, {"f.bin": new[:BLOCK]}),
            ("written and renamed, never synced", renamed_unsynced, 3, {}, {"f.bin": b""}),
            ("overwritten in place twice, overlapping",
             lambda stick: overwrite(stick, "old.bin", (100, new), (50, new[:BLOCK])), 2,
             {"old.bin": old}, {"old.bin": old}),
            ("truncated and grown again", truncated_and_grown, 2, {"old.bin": old}, {"old.bin": old}),
            ("rewritten by an open that truncates", lambda stick: stick.write("old.bin", new[:10]), 2,
             {"old.bin": old}, {"old.bin": old}),
            ("overwritten and synced by fdatasync",
             lambda stick: overwrite(stick, "old.bin", (100, new), sync=os.fdatasync), 2,
             {"old.bin": old}, {"old.bin": old[:100] + new + old[100 + len(new):]}),
            ("written and synced through a name it lost since",
             lambda stick: (overwrite(stick, "old.bin", (0, new)), os.rename(stick.path("old.bin"), stick.path("moved.bin")),
                            overwrite(stick, "moved.bin", (0, new[:10]), sync=os.fsync)), 4,
             {"old.bin": old}, {"moved.bin": new + old[len(new):]}),
        ]
        for name, changes, count, before, after in rows:
            with self.subTest(name):
                stick = self.stick("--cut-after", str(count + 1), "--lose-unsynced", before=before)
                changes(stick)
                self.assertEqual(stick.stats()["changes"], count)
                with self.assertRaises(OSError) as refused:
                    os.mkdir(stick.path("pulled"))
                self.assertEqual(refused.exception.errno, errno.EIO)
                self.assertEqual(stick.unmount()["cut"], 1)
                self.assertEqual(stick.backing_files(), after)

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
