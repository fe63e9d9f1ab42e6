"""The update server side for end-to-end tests: a minisign key made for the run (the shell takes
its public half through KORVASET_TEST_UPDATE_PUBKEY, which only test builds read), signed
packages, and the manifest and package routes on the loopback site."""
import base64
import io
import json
import subprocess
import zipfile
from pathlib import Path

HOST = "updates.korvaset.test"
MANIFEST_PATH = "/indir/masaustu.json"  # the test build's update endpoint
PLATFORM = "linux-x86_64"  # what an unstamped Linux build asks for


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


def offer(site, version, package_path, signature, package=None):
    """Routes the manifest offering `version` at `package_path` on the update host, and the
    package itself when given (otherwise that address answers 404)."""
    from .net import Response
    manifest = {"version": version, "notes": "Yeni sürüm",
                "platforms": {PLATFORM: {"url": f"https://{HOST}{package_path}",
                                         "signature": signature}}}
    site.route(HOST, MANIFEST_PATH, Response(200, json.dumps(manifest),
                                             {"Content-Type": "application/json"}))
    if package is not None:
        site.route(HOST, package_path, Response(200, package,
                                                {"Content-Type": "application/zip"}))


def requests_for(site, path=None):
    return site.find(lambda r: r["host"] == HOST and (path is None or r["path"] == path))
