#!/usr/bin/env python3
"""What a release's manifest says an update or a repair has to move, for the benchmark.

    bench/manifest_delta.py changed OLD_MANIFEST NEW_MANIFEST
    bench/manifest_delta.py entry MANIFEST PATH

changed: the files of NEW whose path is not in OLD or whose SHA-256 differs there.
entry: the one file of MANIFEST at PATH (as stored in the package, "/"-separated).
Prints key=value lines: entries, size (uncompressed bytes), compressed (the entries'
compressed data) and length (their local headers through their data, as a range fetch
would carry them), then each path as path=...
"""

import json
import sys


def files(path):
    with open(path, encoding="utf-8") as source:
        return [entry for entry in json.load(source)["entries"] if not entry["folder"]]


def report(entries):
    print("entries=%d" % len(entries))
    for key in ("size", "compressed", "length"):
        print("%s=%d" % (key, sum(entry[key] for entry in entries)))
    for entry in entries:
        print("path=%s" % entry["path"])


def main(argv):
    if len(argv) == 4 and argv[1] == "changed":
        old = {entry["path"]: entry["sha256"] for entry in files(argv[2])}
        report([entry for entry in files(argv[3]) if old.get(entry["path"]) != entry["sha256"]])
        return 0
    if len(argv) == 4 and argv[1] == "entry":
        found = [entry for entry in files(argv[2]) if entry["path"] == argv[3]]
        if not found:
            print("%s lists no file %s" % (argv[2], argv[3]), file=sys.stderr)
            return 1
        report(found)
        return 0
    print("usage: %s changed OLD_MANIFEST NEW_MANIFEST | entry MANIFEST PATH" % argv[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
