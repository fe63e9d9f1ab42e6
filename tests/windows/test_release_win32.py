"""korvaset-release.exe, the Windows build of the maker's tool, under Wine: a console program
without GUI libraries whose keys, signatures and manifests the minisign tool reads, and which
reads minisign's."""
import base64
import json
import re
import subprocess

import pytest

PASSWORD = "Windows parolası"


@pytest.fixture(scope="module")
def tool(product_dir):
    exe = product_dir / "korvaset-release.exe"
    assert exe.exists(), f"{exe} is not built (make windows)"
    return exe


def run(wine, exe, *args, stdin=None, timeout=180):
    p = subprocess.run(["wine", str(exe), *[str(a) for a in args]], env=wine.env,
                       input=stdin, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def minisign(*args, password=None):
    p = subprocess.run(["minisign", *[str(a) for a in args]], capture_output=True, text=True,
                       input=None if password is None else f"{password}\n",
                       stdin=subprocess.DEVNULL if password is None else None, timeout=120)
    return p.returncode, p.stdout + p.stderr


def test_a_console_program_without_gui_libraries(tool):
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(tool)],
                             capture_output=True, text=True, check=True).stdout
    assert re.search(r"Subsystem\s+00000003", headers), "not a console program"
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", headers)}
    assert dlls, headers
    gui = {"user32.dll", "gdi32.dll", "comctl32.dll", "ole32.dll", "shell32.dll", "winhttp.dll",
           "webview2loader.dll"}
    assert not dlls & gui, dlls


def test_keys_signatures_and_manifests_cross_with_minisign(wine, tool, tmp_path):
    w = wine.windows_path
    package = tmp_path / "Korvaset-0.2.0-setup.exe"
    package.write_bytes(b"MZ" + bytes(range(256)) * 16)

    # A protected key made on Windows, its password from standard input; minisign signs with it.
    code, out, err = run(wine, tool, "keygen", "--out", w(tmp_path / "ours"), "--password-fd",
                         "0", stdin=(PASSWORD + "\r\n").encode())
    assert code == 0, err
    pub = tmp_path / "ours/update.pub"
    assert out.strip() == base64.b64encode(pub.read_bytes()).decode()
    code, text = minisign("-S", "-s", tmp_path / "ours/update.key", "-m", package,
                          password=PASSWORD)
    assert code == 0, text
    assert minisign("-V", "-p", pub, "-m", package)[0] == 0

    # A minisign key without a password; the Windows build signs with it, minisign verifies.
    mkey, mpub = tmp_path / "m.key", tmp_path / "m.pub"
    assert minisign("-G", "-W", "-s", mkey, "-p", mpub)[0] == 0
    code, out, err = run(wine, tool, "sign", "--key", w(mkey), "--version", "0.2.0", w(package))
    assert code == 0, err
    code, text = minisign("-V", "-p", mpub, "-m", package)
    assert code == 0 and "\tversion:0.2.0" in text, text

    # The manifest and what a Windows shell at 0.1.0 does with it.
    manifest = tmp_path / "masaustu.json"
    code, out, err = run(wine, tool, "manifest", "--version", "0.2.0", "--pubkey", w(mpub),
                         "--platform",
                         f"windows-x86_64-nsis=https://korvaset.com/indir/{package.name},"
                         f"{w(package)}.sig", "--out", w(manifest))
    assert code == 0, err
    assert json.loads(manifest.read_text())["platforms"]["windows-x86_64-nsis"]["signature"]
    code, out, err = run(wine, tool, "verify", "--manifest", w(manifest), "--package", w(package),
                         "--pubkey", w(mpub), "--current", "0.1.0")
    assert (code, out.splitlines()[0]) == (0, "offer 0.2.0"), out + err
    code, out, err = run(wine, tool, "verify", "--manifest", w(manifest), "--package", w(package),
                         "--pubkey", w(pub), "--current", "0.1.0")
    assert code == 1 and out.startswith("fail key_id_mismatch:"), out + err
