"""Placing a ZIP update package under Wine: the stored archive is unpacked into a fresh folder
inside a temporary folder whose name is Turkish, and its installer starts with the NSIS arguments
of a passive update; a refused archive leaves nothing behind, neither in the temporary folder
nor where a hostile entry name points."""
import os
import re
import shutil
import zipfile
from pathlib import Path

import pytest

from recorder import recorded, recorder  # noqa: F401 (recorder is a fixture)

ROOT = Path(__file__).resolve().parents[2]
ZIP_SLIP = ROOT / "tests/data/zip-slip"


def make_zip(path, entries):
    """entries: (name, bytes, compression) in archive order."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, compression in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=compression)
    return path


@pytest.fixture(scope="module")
def turkish_temp(wine, tmp_path_factory):
    """The Windows temporary folder for this module: a name beyond any ANSI code page. Wine takes
    TMP and TEMP from the user's registry environment, not from the Unix one, so they are set
    there, in one import, and put back afterwards."""
    folder = tmp_path_factory.mktemp("package") / "Geçici Çağrı İşler"
    folder.mkdir()
    key = r"HKEY_CURRENT_USER\Environment"
    listing = wine.run("reg", ["query", key]).stdout.decode("utf-8", "replace")
    before = {m[1]: (m[2], m[3]) for m in
              re.finditer(r"^\s+(TEMP|TMP)\s+(REG_\w+)\s+(.*?)\r?$", listing, re.M)}
    assert set(before) == {"TMP", "TEMP"}, listing
    assert all(kind == "REG_SZ" for kind, _ in before.values()), before

    def set_both(values):
        lines = ["Windows Registry Editor Version 5.00", "", f"[{key}]"]
        lines += [f'"{name}"="{value.replace(chr(92), chr(92) * 2)}"'
                  for name, value in values.items()]
        regfile = folder.parent / "environment.reg"
        regfile.write_text("\r\n".join(lines) + "\r\n", encoding="utf-16")
        result = wine.run("reg", ["import", wine.windows_path(regfile)])
        assert result.returncode == 0, result

    set_both({name: wine.windows_path(folder) for name in before})
    yield folder
    set_both({name: value for name, (_, value) in before.items()})


@pytest.fixture
def temp(turkish_temp):
    """The same folder for every test, empty at the start of each."""
    assert os.listdir(turkish_temp) == []
    yield turkish_temp
    for entry in turkish_temp.iterdir():
        shutil.rmtree(entry)


def place(wine, build_dir, package, log):
    return wine.run(build_dir / "package_driver.exe", [wine.windows_path(package)],
                    env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})


def unix_path(windows_path):
    assert windows_path.startswith("Z:\\"), windows_path
    return Path(windows_path[2:].replace("\\", "/"))


def test_stored_zip_is_placed_and_its_installer_started(wine, build_dir, recorder, tmp_path,
                                                        temp):
    package = make_zip(tmp_path / "update.zip", [
        ("setup.exe", recorder.read_bytes(), zipfile.ZIP_STORED),
        ("belgeler/İçindekiler — güncelleme.txt", "Sürüm 0.2.0".encode(), zipfile.ZIP_STORED),
    ])
    log = tmp_path / "args.bin"
    result = place(wine, build_dir, package, log)
    lines = result.stdout.decode("utf-8").splitlines()
    assert result.returncode == 0 and len(lines) == 2 and lines[1] == "started", result

    placed = lines[0].removeprefix("placed=")
    assert "\\Geçici Çağrı İşler\\" in placed, placed
    installer = unix_path(placed)
    folder = installer.parent
    assert folder.parent == temp and installer.name == "setup.exe", placed
    assert re.fullmatch(r"Korvaset-0\.2\.0-updater-[A-Za-z0-9]{6}", folder.name), folder
    assert installer.read_bytes() == recorder.read_bytes()
    assert (folder / "belgeler" / "İçindekiler — güncelleme.txt").read_text() == "Sürüm 0.2.0"
    assert recorded(log) == ["/P", "/UPDATE", "/R", "/ARGS"]


def built(entries):
    return lambda tmp_path: make_zip(tmp_path / "update.zip", entries)


def corpus(name):
    return lambda tmp_path: ZIP_SLIP / name


MZ = b"MZ installer"
REFUSED = [
    ("deflated", built([("setup.exe", MZ * 100, zipfile.ZIP_DEFLATED)]), "unsupported_entry"),
    ("zip slip", corpus("snyk/zip-slip.zip"), "unsafe_entry"),
    ("zip slip with backslashes", corpus("snyk/zip-slip-win.zip"), "unsafe_entry"),
    ("device name with extension",
     built([("setup.exe", MZ, zipfile.ZIP_STORED), ("CON.exe", MZ, zipfile.ZIP_STORED)]),
     "unsafe_entry"),
    ("device name in a folder",
     built([("setup.exe", MZ, zipfile.ZIP_STORED), ("lib/nul", b"", zipfile.ZIP_STORED)]),
     "unsafe_entry"),
]


@pytest.mark.parametrize("make_package,kind", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_archive_leaves_nothing_behind(wine, build_dir, tmp_path, temp, make_package,
                                               kind):
    package = make_package(tmp_path)
    # Where the zip-slip entries aim: the Unix /tmp, and \Temp on the Z: and C: drives.
    targets = [Path("/tmp/evil.txt"), Path("/Temp/evil.txt"),
               wine.prefix / "drive_c/Temp/evil.txt"]
    existed = {t for t in targets if t.exists()}
    result = place(wine, build_dir, package, tmp_path / "args.bin")
    assert result.returncode == 1, result
    assert result.stdout.decode("utf-8").startswith(f"error={kind}: "), result.stdout
    assert os.listdir(temp) == []
    assert not (tmp_path / "args.bin").exists()
    for t in targets:
        assert t in existed or not t.exists(), t
