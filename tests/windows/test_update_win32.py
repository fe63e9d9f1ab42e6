"""The Windows updater under Wine with the real check, download and hand-off (update_driver.exe):
the manifest comes over HTTPS from the harness's loopback server (through its proxy, trusting the
run's test CA), and the program's installer kind, stamped by tools/stamp_installer_kind.py,
decides which platform entry is asked for first."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness.net import Response
from harness.updates import HOST, MANIFEST_PATH, UpdateSigner

ROOT = Path(__file__).resolve().parents[2]
STAMP = ROOT / "tools/stamp_installer_kind.py"
sys.path.insert(0, str(ROOT / "tools"))
import package_windows  # noqa: E402


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    return UpdateSigner(tmp_path_factory.mktemp("keys"))


def stamped_driver(build_dir, folder, kind):
    exe = folder / "update_driver.exe"
    if kind is None:
        shutil.copy(build_dir / "update_driver.exe", exe)
    else:
        subprocess.run([sys.executable, str(STAMP), str(build_dir / "update_driver.exe"), kind,
                        "--out", str(exe)], check=True, capture_output=True)
    return exe


def run_driver(wine, exe, network, signer, args=(), env=None):
    """The check, download and hand-off against the harness's update host; the arguments are
    the program's own, which the installer is told to start it with again."""
    return wine.run(exe, [f"https://{HOST}{MANIFEST_PATH}", *args], timeout=120,
                    env={"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
                         "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca),
                         "KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey, **(env or {})})


def offer(network, platforms):
    manifest = {"version": "0.2.0", "notes": "Yeni sürüm",
                "platforms": {key: {"url": f"https://{HOST}{path}", "signature": signature}
                              for key, (path, signature) in platforms.items()}}
    network.site.route(HOST, MANIFEST_PATH, Response(200, json.dumps(manifest),
                                                     {"Content-Type": "application/json"}))


@pytest.mark.parametrize("kind, expected", [
    ("nsis", "/paket/nsis.exe"),
    ("msi", "/paket/genel.exe"),  # no msi entry: the two-part key is next
    (None, "/paket/genel.exe"),   # unstamped: the two-part key only
])
def test_the_installer_kind_picks_the_platform_entry(wine, build_dir, network, signer, tmp_path,
                                                     kind, expected):
    # Both packages answer 404, so the request for one of them is all that happens.
    offer(network, {"windows-x86_64-nsis": ("/paket/nsis.exe", "x"),
                    "windows-x86_64-msi-yok": ("/paket/msi.exe", "x"),
                    "windows-x86_64": ("/paket/genel.exe", "x")})
    exe = stamped_driver(build_dir, tmp_path, kind)
    shown = subprocess.run([sys.executable, str(STAMP), str(exe), "--show"], capture_output=True,
                           text=True, check=True).stdout.strip()
    assert shown == (kind or "unknown")
    result = run_driver(wine, exe, network, signer)
    assert result.returncode == 5, result  # the install failed: the package is missing
    asked = [r["path"] for r in network.site.requests if r["host"] == HOST]
    assert asked == [MANIFEST_PATH, expected]
    assert b"install=download_status download failed with status 404" in result.stdout


@pytest.mark.parametrize("packaged, kind, code", [("korvaset.exe", "nsis", b"NSS"),
                                                   ("msi/korvaset.exe", "msi", b"MSI")])
def test_the_packaged_programs_report_their_installer_kind(product_dir, tmp_path, packaged, kind,
                                                           code):
    packaged = product_dir / "package" / packaged
    shown = subprocess.run([sys.executable, str(STAMP), str(packaged), "--show"],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert shown == kind
    # The shipped program is the built one without symbol tables, and with the stamp.
    subprocess.run(["x86_64-w64-mingw32-strip", "-o", str(tmp_path / "plain.exe"),
                    str(product_dir / "korvaset.exe")], check=True)
    plain = (tmp_path / "plain.exe").read_bytes()
    stamped = packaged.read_bytes()
    assert len(plain) == len(stamped)
    # Packaging also keeps the link time in the header and makes the checksum match.
    time_at, checksum_at = package_windows.pe_fields(stamped)
    built = (product_dir / "korvaset.exe").read_bytes()
    built_time_at = package_windows.pe_fields(built)[0]
    assert stamped[time_at:time_at + 4] == built[built_time_at:built_time_at + 4]
    assert int.from_bytes(stamped[checksum_at:checksum_at + 4], "little") == \
        package_windows.pe_checksum(stamped, checksum_at)
    header = set(range(time_at, time_at + 4)) | set(range(checksum_at, checksum_at + 4))
    differing = [i for i, (a, b) in enumerate(zip(plain, stamped)) if a != b and i not in header]
    assert len(differing) == 3 and differing[2] - differing[0] == 2
    assert stamped[differing[0]:differing[0] + 3] == code


@pytest.mark.parametrize("content, error", [
    (b"MZ no marker here", "no installer-kind marker"),
    (b"MZ KORVASET_INSTALLER_KIND:--- KORVASET_INSTALLER_KIND:---", "more than once"),
])
def test_stamping_refuses_files_without_one_marker(tmp_path, content, error):
    target = tmp_path / "program.exe"
    target.write_bytes(content)
    result = subprocess.run([sys.executable, str(STAMP), str(target), "nsis"],
                            capture_output=True, text=True)
    assert result.returncode == 1 and error in result.stderr
    assert target.read_bytes() == content


# ---- the whole update: check, download, signature, placing, ShellExecuteW --------------------

# A real NSIS installer that records the command line it was started with (UTF-16) in the file
# named by KORVASET_RECORDER_LOG, and installs nothing. 64-bit, like the product (the test's Wine
# prefix has no 32-bit side).
RECORDING_INSTALLER = r"""
Target amd64-unicode
OutFile "setup.exe"
SilentInstall silent
RequestExecutionLevel user
Section
  ReadEnvStr $1 KORVASET_RECORDER_LOG
  FileOpen $0 "$1.tmp" w
  FileWriteUTF16LE $0 $CMDLINE
  FileClose $0
  Rename "$1.tmp" "$1"
SectionEnd
"""

PACKAGE = "/indir/Korvaset-0.2.0-setup.exe"


@pytest.fixture(scope="module")
def nsis_installer(tmp_path_factory):
    if not shutil.which("makensis"):
        pytest.skip("makensis (nsis) is needed to make the installer")
    folder = tmp_path_factory.mktemp("nsis")
    (folder / "setup.nsi").write_text(RECORDING_INSTALLER)
    subprocess.run(["makensis", "-V1", "setup.nsi"], cwd=folder, check=True)
    return (folder / "setup.exe").read_bytes()


def serve_package(network, package, signature):
    offer(network, {"windows-x86_64-nsis": (PACKAGE, signature)})
    network.site.route(HOST, PACKAGE, Response(200, package,
                                               {"Content-Type": "application/octet-stream"}))


def wait_for(path, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if path.exists():
            return path.read_bytes().decode("utf-16-le")
        time.sleep(0.2)
    raise AssertionError("the installer never ran")


def updater_folders(wine):
    temp = wine.prefix / "drive_c/users" / os.environ.get("USER", "root") / "Temp"
    return sorted(p.name for p in temp.glob("Korvaset-0.2.0-updater-*"))


def test_a_signed_nsis_update_starts_its_installer_and_ends(wine, build_dir, network, signer,
                                                            nsis_installer, tmp_path):
    serve_package(network, nsis_installer, signer.sign(nsis_installer))
    exe = stamped_driver(build_dir, tmp_path, "nsis")
    log = tmp_path / "cmdline.txt"
    result = run_driver(wine, exe, network, signer, ["İç", "a b"],
                        env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    assert result.returncode == 0, result
    lines = result.stdout.decode("utf-8").splitlines()
    size = len(nsis_installer)
    assert len(lines) == 2 and lines[1] == "released", lines
    assert re.fullmatch(rf"finished chunks=[1-9]\d* bytes={size} total={size}", lines[0]), lines
    package = [r for r in network.site.requests if r["path"] == PACKAGE]
    assert len(package) == 1 and package[0]["headers"]["Accept"] == "application/octet-stream"
    # The installer, placed under the update's name in a fresh folder of the user's temporary
    # folder, got the passive update's switches and the program's own arguments.
    cmdline = wait_for(log)
    program, parameters = cmdline.split('" ', 1)
    assert re.fullmatch(r'"C:\\users\\[^\\]+\\Temp\\Korvaset-0\.2\.0-updater-[A-Za-z0-9]{6}'
                        r'\\Korvaset-0\.2\.0-installer\.exe', program), program
    assert parameters == f'/P /UPDATE /R /ARGS "https://{HOST}{MANIFEST_PATH}" İç "a b"'


def test_a_package_over_the_size_limit_is_refused_at_its_head(wine, build_dir, network, signer,
                                                              nsis_installer, tmp_path):
    # The limit one byte below the announced length: WinHTTP's answer is refused before its body.
    serve_package(network, nsis_installer, signer.sign(nsis_installer))
    log = tmp_path / "cmdline.txt"
    before = updater_folders(wine)
    result = run_driver(wine, stamped_driver(build_dir, tmp_path, "nsis"), network, signer,
                        env={"KORVASET_RECORDER_LOG": wine.windows_path(log),
                             "KORVASET_TEST_MAX_PACKAGE_BYTES": str(len(nsis_installer) - 1)})
    assert result.returncode == 5, result
    assert b"install=body_too_large" in result.stdout, result.stdout
    assert b"finished" not in result.stdout and b"released" not in result.stdout
    assert updater_folders(wine) == before
    assert not log.exists()


def test_a_package_that_fails_its_signature_is_never_started(wine, build_dir, network, signer,
                                                             nsis_installer, tmp_path):
    tampered = nsis_installer[:-1] + bytes([nsis_installer[-1] ^ 1])
    serve_package(network, tampered, signer.sign(nsis_installer))
    log = tmp_path / "cmdline.txt"
    before = updater_folders(wine)
    result = run_driver(wine, stamped_driver(build_dir, tmp_path, "nsis"), network, signer,
                        env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    assert result.returncode == 5, result
    assert b"install=signature_invalid" in result.stdout, result.stdout
    assert b"released" not in result.stdout
    assert updater_folders(wine) == before
    time.sleep(2)  # long enough for an installer that was going to start
    assert not log.exists()
