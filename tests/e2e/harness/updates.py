"""The update server side for end-to-end tests: a minisign key made for the run (the shell takes
its public half through KORVASET_TEST_UPDATE_PUBKEY, which only test builds read), signed
packages, and the manifest and package routes on the loopback site; and the client side of a
Debian update: a copy of the shell stamped `deb`, and a recorder standing in for pkexec (named
by KORVASET_TEST_PKEXEC, which only test builds read)."""
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

HOST = "updates.korvaset.test"
MANIFEST_PATH = "/indir/masaustu.json"  # the test build's update endpoint
PLATFORM = "linux-x86_64"  # what an unstamped Linux build asks for
DEB_PLATFORM = "linux-x86_64-deb"  # what a program stamped deb asks for first
SOURCE = Path(__file__).resolve().parents[3]


class UpdateSigner:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.key = self.folder / "update.key"
        self.pub = self.folder / "update.pub"
        subprocess.run(["minisign", "-G", "-W", "-p", str(self.pub), "-s", str(self.key)],
                       check=True, capture_output=True)
        self.count = 0

    @property
    def pubkey(self):
        """The setting's form: base64 of the .pub file."""
        return base64.b64encode(self.pub.read_bytes()).decode()

    def sign(self, data, trusted_comment="timestamp:1\tfile:Korvaset-0.2.0.zip\tversion:0.2.0"):
        """The manifest's form: base64 of the .minisig file."""
        self.count += 1
        file = self.folder / f"package{self.count}"
        file.write_bytes(data)
        sig = Path(f"{file}.minisig")
        subprocess.run(["minisign", "-S", "-s", str(self.key), "-m", str(file), "-x", str(sig),
                        "-t", trusted_comment], check=True, capture_output=True)
        return base64.b64encode(sig.read_bytes()).decode()


def recording_installer(record):
    """A stored ZIP holding setup.exe, a script that writes the arguments it was started with to
    `record` (one per line) and `record`.lock whether the single-instance lock was free then."""
    script = ("#!/bin/sh\n"
              f"lock=\"$XDG_RUNTIME_DIR/com.korvaset.masaustu-sim\"\n"
              f"if flock -n \"$lock\" true; then echo free; else echo held; fi > '{record}.lock'\n"
              f"printf '%s\\n' \"$@\" > '{record}.tmp'\n"
              f"mv '{record}.tmp' '{record}'\n")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED) as z:
        info = zipfile.ZipInfo("setup.exe")
        info.external_attr = 0o100644 << 16  # as archives carry it: not executable
        z.writestr(info, script)
        z.writestr("beni-oku.txt", "Korvaset 0.2.0\n")
    return out.getvalue()


def debian_package(folder, name="korvaset", version="0.2.0", depends=None, scripts=None):
    """A real (tiny) Debian package made by dpkg-deb: the bytes of a .deb. `scripts` maps
    maintainer script names (preinst, postinst, …) to their text."""
    tree = Path(folder) / f"{name}-{version}"
    (tree / "DEBIAN").mkdir(parents=True, exist_ok=True)
    (tree / "DEBIAN/control").write_text(
        f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
        + (f"Depends: {depends}\n" if depends else "")
        + "Maintainer: Korvaset <destek@korvaset.com>\nDescription: test\n test\n")
    for script, text in (scripts or {}).items():
        (tree / "DEBIAN" / script).write_text(text)
        (tree / "DEBIAN" / script).chmod(0o755)
    doc = tree / "usr/share/doc" / name
    doc.mkdir(parents=True, exist_ok=True)
    (doc / "beni-oku.txt").write_text(f"Korvaset {version}\n")
    out = Path(folder) / f"{name}_{version}_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(out)],
                   check=True, capture_output=True)
    return out.read_bytes()


def pkexec_recorder(path, record, code=0):
    """A program standing in for pkexec: it writes its arguments to `record` (one per line),
    copies the package (its last argument) to `record`.deb and the signature beside it to
    `record`.minisig, writes to `record`.lock whether the single-instance lock was free while it
    ran, and exits with `code`."""
    path = Path(path)
    path.write_text(
        "#!/bin/sh\n"
        "lock=\"$XDG_RUNTIME_DIR/com.korvaset.masaustu-sim\"\n"
        f"if flock -n \"$lock\" true; then echo free; else echo held; fi > '{record}.lock'\n"
        "for last; do :; done\n"
        f"cp \"$last\" '{record}.deb'\n"
        f"cp \"$last.minisig\" '{record}.minisig'\n"
        f"printf '%s\\n' \"$@\" > '{record}.tmp'\n"
        f"mv '{record}.tmp' '{record}'\n"
        f"exit {code}\n")
    path.chmod(0o755)
    return path


def build_dir():
    return Path(os.environ.get("KORVASET_BIN", SOURCE / "build/test/korvaset")).parent


def stamped_copy(folder, kind="deb"):
    """The test build's launcher, shell and update guard copied into `folder` as the package
    installs them, the shell stamped `kind` as the packaging step stamps it; returns the
    launcher's path."""
    build = build_dir()
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy2(build / "korvaset", folder / "korvaset")
    shutil.copy2(build / "korvaset-update-guard", folder / "korvaset-update-guard")
    subprocess.run([sys.executable, str(SOURCE / "tools/stamp_installer_kind.py"),
                    str(build / "korvaset-shell"), kind, "--out", str(folder / "korvaset-shell")],
                   check=True, capture_output=True)
    return folder / "korvaset"


def offer(site, version, package_path, signature, package=None, platform=PLATFORM, more=None,
          scheme="https"):
    """Routes the manifest offering `version` at `package_path` for `platform` on the update
    host, and the package itself when given (otherwise that address answers 404). `more` adds
    platform entries: {key: (path, signature, package)}. Returns the manifest's text."""
    from .net import Response
    entries = {platform: (package_path, signature, package), **(more or {})}
    manifest = {"version": version, "notes": "Yeni sürüm",
                "platforms": {key: {"url": f"{scheme}://{HOST}{path}", "signature": sig}
                              for key, (path, sig, _) in entries.items()}}
    site.route(HOST, MANIFEST_PATH, Response(200, json.dumps(manifest),
                                             {"Content-Type": "application/json"}))
    for path, _, data in entries.values():
        if data is not None:
            kind = ("application/vnd.debian.binary-package" if path.endswith(".deb")
                    else "application/zip")
            site.route(HOST, path, Response(200, data, {"Content-Type": kind}))
    return json.dumps(manifest)


def requests_for(site, path=None):
    return site.find(lambda r: r["host"] == HOST and (path is None or r["path"] == path))
