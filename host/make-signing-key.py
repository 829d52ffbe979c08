#!/usr/bin/env python3
"""Makes the key pair that signs releases.

    host/make-signing-key.py KEY_FILE           a new Ed25519 private key in KEY_FILE
    host/make-signing-key.py --public KEY_FILE  the public key of an existing one

Either way it prints the public key, the value the installer is built with
(-DTAVO_PACKAGE_PUBLIC_KEY=...). KEY_FILE is created readable by its owner only and is
never overwritten. Keep it away from the download host and out of every repository:
whoever holds it can make installers accept any package.
"""

import os
import subprocess
import sys

import publish


def make_key(key_file):
    if os.path.lexists(key_file):
        raise publish.PublishError("%s exists; a signing key is never overwritten" % key_file)
    # The file is created exclusively and private before openssl writes the key into it.
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "wb") as out:
            result = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], stdout=out,
                                    stderr=subprocess.PIPE, timeout=60)
        if result.returncode != 0:
            raise publish.PublishError("openssl could not make a key: %s" % result.stderr.decode("utf-8", "replace").strip())
    except BaseException:
        os.unlink(key_file)
        raise


def main(argv):
    if len(argv) == 2 and not argv[1].startswith("-"):
        key_file = argv[1]
        create = True
    elif len(argv) == 3 and argv[1] == "--public":
        key_file = argv[2]
        create = False
    else:
        print("usage: %s KEY_FILE | --public KEY_FILE" % os.path.basename(argv[0]), file=sys.stderr)
        return 2
    try:
        if create:
            make_key(key_file)
        print(publish.public_key(key_file))
    except (publish.PublishError, OSError) as error:
        print("make-signing-key: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
