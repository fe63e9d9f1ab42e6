"""The Windows updater under Wine with the real check, download and hand-off (update_driver.exe):
the manifest comes over HTTPS from the harness's loopback server (through its proxy, trusting the
run's test CA), and the program's installer kind, stamped by tools/stamp_installer_kind.py,
decides which platform entry is asked for first."""
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from harness.net import Response
from harness.updates import HOST, MANIFEST_PATH, UpdateSigner

ROOT = Path(__file__).resolve().parents[2]
STAMP = ROOT / "tools/stamp_installer_kind.py"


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


def test_the_packaged_program_reports_nsis(product_dir):
    packaged = product_dir / "package/korvaset.exe"
    shown = subprocess.run([sys.executable, str(STAMP), str(packaged), "--show"],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert shown == "nsis"
    plain = (product_dir / "korvaset.exe").read_bytes()
    stamped = packaged.read_bytes()
    assert len(plain) == len(stamped)
    differing = [i for i, (a, b) in enumerate(zip(plain, stamped)) if a != b]
    assert len(differing) == 3 and differing[2] - differing[0] == 2
    assert stamped[differing[0]:differing[0] + 3] == b"NSS"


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
