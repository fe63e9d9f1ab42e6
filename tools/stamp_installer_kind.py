#!/usr/bin/env python3
"""Records in a built program which kind of installer package delivers it, so that the updater
asks update manifests for that package kind first. The program carries a 27-byte marker: the
24-byte prefix below, then a three-letter code, "---" until stamped. The code is overwritten in
place; nothing else in the file changes.

    stamp_installer_kind.py PROGRAM KIND [--out COPY]   KIND: nsis, msi, deb, rpm, appimage
    stamp_installer_kind.py PROGRAM --show              prints the kind the program reports

Stamping refuses a file in which the prefix is missing or appears more than once."""
import argparse
import os
import sys
import tempfile
from pathlib import Path

PREFIX = b"KORVASET_INSTALLER_KIND:"
UNSTAMPED = b"---"
CODES = {"nsis": b"NSS", "msi": b"MSI", "deb": b"DEB", "rpm": b"RPM", "appimage": b"APP"}


def find_marker(data):
    """Offset of the three-letter code, or an error text."""
    first = data.find(PREFIX)
    if first < 0:
        return None, "no installer-kind marker in the file"
    if data.find(PREFIX, first + 1) >= 0:
        return None, "the installer-kind marker appears more than once"
    code_at = first + len(PREFIX)
    if code_at + 3 > len(data):
        return None, "the installer-kind marker is cut off"
    return code_at, None


def kind_of(code):
    for kind, known in CODES.items():
        if code == known:
            return kind
    return "unknown"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", type=Path)
    parser.add_argument("kind", nargs="?", choices=sorted(CODES))
    parser.add_argument("--show", action="store_true", help="print the kind, change nothing")
    parser.add_argument("--out", type=Path, help="write the stamped program here instead")
    args = parser.parse_args(argv)
    if args.show == (args.kind is not None):
        parser.error("give either KIND or --show")

    data = bytearray(args.program.read_bytes())
    code_at, error = find_marker(data)
    if error:
        print(f"{args.program}: {error}", file=sys.stderr)
        return 1
    current = bytes(data[code_at:code_at + 3])
    if args.show:
        print(kind_of(current))
        return 0

    data[code_at:code_at + 3] = CODES[args.kind]
    target = args.out or args.program
    # Written beside the target and renamed over it, so an interrupted run never leaves a
    # half-written program behind; the file mode is kept.
    fd, temp = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, args.program.stat().st_mode & 0o7777)
        os.replace(temp, target)
    except BaseException:
        os.unlink(temp)
        raise
    print(f"{target}: installer kind {args.kind} (was {kind_of(current)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
