#!/usr/bin/env python3
"""Builds the Debian package korvaset_<version>_<arch>.deb from a build tree's three programs, the
update public key the build was made with and the files beside this script:

    build_deb.py --launcher BUILD/korvaset --shell BUILD/korvaset-shell \\
                 --helper BUILD/korvaset-install-update --update-pubkey BASE64 \\
                 --version 0.1.0 --out-dir DIR

The programs are stripped, the shell is stamped with the installer kind `deb` (so its updater
asks update manifests for linux-<arch>-deb first), the update helper that pkexec runs as root
gets the public key as a root-owned file to verify updates against (TRUSTED_KEY), the
dependencies are computed from the programs by dpkg-shlibdeps, and dpkg-deb packs the tree with
root as the owner of every file. Prints the package's path. Timestamps come from
SOURCE_DATE_EPOCH, else from the last commit, so the same tree gives the same package."""
import argparse
import base64
import binascii
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
PACKAGE = "korvaset"
IDENTIFIER = "com.korvaset.masaustu"  # src/config/identity.hpp
LIB_DIR = f"usr/lib/{PACKAGE}"
HELPER = "korvaset-install-update"
GUARD = "korvaset-update-guard"
# The key the update helper trusts (src/install_update/helper.hpp: kTrustedKeyPath).
TRUSTED_KEY = f"usr/share/{PACKAGE}/update.pub"
DOC_DIR = f"usr/share/doc/{PACKAGE}"
# icons/ file -> hicolor size folder (the folder names the pixel size).
ICONS = {"32x32.png": "32x32", "128x128.png": "128x128", "128x128@2x.png": "256x256"}


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


def debian_version(version):
    """SemVer 2.0.0 to a Debian version that sorts the same way: a pre-release comes before its
    release ("~"), build metadata after it ("+" is allowed as is). No hyphen may remain, since
    dpkg would read the text after the last one as a Debian revision. The update helper maps a
    signed version the same way (src/install_update/helper.cpp: debian_version)."""
    m = re.fullmatch(r"(\d+\.\d+\.\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?", version)
    if not m:
        raise SystemExit(f"build_deb: {version!r} is not a SemVer version")
    out = m.group(1)
    if m.group(2):
        out += "~" + m.group(2).replace("-", "~")
    if m.group(3):
        out += "+" + m.group(3).replace("-", ".")
    return out


def minisign_public_key(setting):
    """The .pub file's text from the KORVASET_UPDATE_PUBKEY form (base64 of that file), checked
    to hold one Ed25519 key as minisign writes it."""
    try:
        text = base64.b64decode(setting.strip(), validate=True).decode("utf-8")
        lines = text.splitlines()
        record = base64.b64decode(lines[1], validate=True) if len(lines) == 2 else b""
    except (binascii.Error, UnicodeDecodeError):
        record = b""
    if not (len(record) == 42 and record[:2] == b"Ed" and lines[0].startswith("untrusted comment:")):
        raise SystemExit("build_deb: --update-pubkey is not the base64 of a minisign public key")
    return text if text.endswith("\n") else text + "\n"


def build_time():
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    r = subprocess.run(["git", "-C", str(SOURCE), "log", "-1", "--format=%ct"],
                       capture_output=True, text=True)
    return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip() else int(time.time())


def fill(template, values):
    text = template.read_text(encoding="utf-8")
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise SystemExit(f"build_deb: {template.name}: no value for {', '.join(left)}")
    return text


def put(root, rel, data, mode=0o644):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    path.chmod(mode)
    return path


def gzipped(data, mtime):
    # -9n as dh_compress does: no file name and a fixed time in the header.
    return gzip.compress(data.encode("utf-8"), compresslevel=9, mtime=mtime)


def install_program(src, root, name, kind=None):
    dest = root / LIB_DIR / name
    dest.parent.mkdir(parents=True, exist_ok=True)
    # As dh_strip does for programs: no debug symbols, no compiler notes.
    run(["strip", "--remove-section=.comment", "--remove-section=.note", "-o", str(dest),
         str(src)])
    dest.chmod(0o755)
    if kind:
        run([sys.executable, str(SOURCE / "tools/stamp_installer_kind.py"), str(dest), kind],
            stdout=subprocess.DEVNULL)
        shown = run([sys.executable, str(SOURCE / "tools/stamp_installer_kind.py"), str(dest),
                     "--show"], capture_output=True, text=True).stdout.strip()
        if shown != kind:
            raise SystemExit(f"build_deb: {name} reports installer kind {shown!r}")
    return dest


# The update helper keeps the version an update replaces in a folder of root's (the way back when
# the new version cannot start; src/install_update/helper.hpp: kKeptFolder). It is the package's
# state, so purging the package takes it too.
POSTRM = """#!/bin/sh
set -e
if [ "$1" = purge ]; then
    rm -rf /var/lib/korvaset
fi
"""


# Modules the programs' libraries load at run time, which dpkg-shlibdeps cannot see: GLib's TLS
# backend (and the desktop's proxy resolvers), without which the update check cannot speak
# HTTPS.
OPENED_LIBRARIES = "glib-networking"


def shlib_depends(work, programs, arch):
    """The Depends line: what dpkg-shlibdeps computes from the programs' dynamic libraries, and
    the libraries they open themselves."""
    debian = work / "debian"
    debian.mkdir()
    # dpkg-shlibdeps reads the package list of a source tree; this is the smallest one.
    (debian / "control").write_text(
        f"Source: {PACKAGE}\n\nPackage: {PACKAGE}\nArchitecture: {arch}\n")
    r = run(["dpkg-shlibdeps", "-O", f"-x{PACKAGE}", *(f"-e{p}" for p in programs)], cwd=work,
            capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("shlibs:Depends="):
            return line.split("=", 1)[1] + ", " + OPENED_LIBRARIES
    raise SystemExit("build_deb: dpkg-shlibdeps found no dependencies\n" + r.stderr)


def installed_size(root):
    """In KiB, counted as dpkg-gencontrol does: each file rounded up, one per folder or link."""
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        if Path(dirpath).relative_to(root).parts[:1] == ("DEBIAN",):
            continue
        total += len(dirnames)
        for f in filenames:
            p = Path(dirpath) / f
            total += 1 if p.is_symlink() else -(-p.stat().st_size // 1024)
    return total


def md5sums(root):
    lines = []
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if rel.parts[0] == "DEBIAN" or p.is_symlink() or not p.is_file():
            continue
        lines.append(f"{hashlib.md5(p.read_bytes()).hexdigest()}  {rel}\n")
    return "".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", type=Path, required=True, help="the built korvaset")
    parser.add_argument("--shell", type=Path, required=True, help="the built korvaset-shell")
    parser.add_argument("--helper", type=Path, required=True, help=f"the built {HELPER}")
    parser.add_argument("--guard", type=Path, required=True, help=f"the built {GUARD}")
    parser.add_argument("--update-pubkey", required=True,
                        help="the build's KORVASET_UPDATE_PUBKEY (base64 of a minisign .pub file)")
    parser.add_argument("--version", required=True, help="the build's SemVer version")
    parser.add_argument("--out-dir", type=Path, required=True)
    args = parser.parse_args(argv)

    arch = run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    version = debian_version(args.version)
    pubkey = minisign_public_key(args.update_pubkey)
    stamp = build_time()
    values = {
        "VERSION": version,
        "DATE": time.strftime("%Y-%m-%d", time.gmtime(stamp)),
        "YEAR": time.strftime("%Y", time.gmtime(stamp)),
        "ARCH": arch,
    }

    with tempfile.TemporaryDirectory(prefix="korvaset-deb-") as tmp:
        work = Path(tmp)
        root = work / "root"
        programs = [install_program(args.launcher, root, "korvaset"),
                    install_program(args.shell, root, "korvaset-shell", kind="deb"),
                    install_program(args.helper, root, HELPER),
                    install_program(args.guard, root, GUARD)]
        put(root, TRUSTED_KEY, pubkey)
        (root / "usr/bin").mkdir(parents=True)
        (root / "usr/bin/korvaset").symlink_to(f"../lib/{PACKAGE}/korvaset")

        put(root, f"usr/share/applications/{IDENTIFIER}.desktop",
            (HERE / f"{IDENTIFIER}.desktop").read_bytes())
        put(root, f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml",
            fill(HERE / f"{IDENTIFIER}.metainfo.xml", values))
        put(root, f"usr/share/polkit-1/actions/{IDENTIFIER}.policy",
            (HERE / f"{IDENTIFIER}.policy").read_bytes())
        for name, size in ICONS.items():
            put(root, f"usr/share/icons/hicolor/{size}/apps/{IDENTIFIER}.png",
                (SOURCE / "icons" / name).read_bytes())
        put(root, "usr/share/man/man1/korvaset.1.gz",
            gzipped(fill(HERE / "korvaset.1", values), stamp))
        put(root, f"{DOC_DIR}/copyright", fill(HERE / "copyright", values))
        changelog = (f"{PACKAGE} ({version}) unstable; urgency=medium\n\n"
                     f"  * Korvaset {version}.\n\n"
                     f" -- Korvaset <destek@korvaset.com>  "
                     f"{time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(stamp))}\n")
        put(root, f"{DOC_DIR}/changelog.gz", gzipped(changelog, stamp))

        values["DEPENDS"] = shlib_depends(work, programs, arch)
        values["INSTALLED_SIZE"] = str(installed_size(root))
        put(root, "DEBIAN/control", fill(HERE / "control.in", values))
        put(root, "DEBIAN/md5sums", md5sums(root))
        put(root, "DEBIAN/postrm", POSTRM, 0o755)

        for dirpath, dirnames, filenames in os.walk(root):
            os.chmod(dirpath, 0o755)
            for f in filenames:
                os.utime(Path(dirpath) / f, (stamp, stamp), follow_symlinks=False)
        for dirpath, _, _ in os.walk(root):
            os.utime(dirpath, (stamp, stamp))

        args.out_dir.mkdir(parents=True, exist_ok=True)
        deb = args.out_dir.resolve() / f"{PACKAGE}_{version}_{arch}.deb"
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(stamp))
        run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(root), str(deb)], env=env,
            stdout=subprocess.DEVNULL)
    print(deb)
    return 0


if __name__ == "__main__":
    sys.exit(main())
