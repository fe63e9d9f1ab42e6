"""The executable's resources as a reader of the built .exe sees them: the version block, the
icon group 32512 with its six sizes, and exactly one application manifest that asks for nothing
but the common controls version 6."""
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import pytest
from conftest import configured_version, numeric_version

ASM = "{urn:schemas-microsoft-com:asm.v1}"


def wrestool(exe, *args):
    return subprocess.run(["wrestool", *args, str(exe)], capture_output=True, check=True).stdout


@pytest.fixture(scope="module")
def exe(product_dir):
    return product_dir / "korvaset.exe"


def version_block(exe):
    """The text fields and the numeric file and product versions of the version block."""
    raw = wrestool(exe, "-x", "--raw", "--type=16")
    text = raw.decode("utf-16-le", errors="replace")
    strings = dict(re.findall(r"(CompanyName|FileDescription|FileVersion|ProductName|"
                              r"ProductVersion)\x00+([^\x00]*)\x00", text))
    # VS_FIXEDFILEINFO: its signature, the structure version, then the file version and the
    # product version as two pairs of 32-bit words, most significant first.
    fixed = raw.index(struct.pack("<I", 0xFEEF04BD))
    ms, ls, pms, pls = struct.unpack_from("<4I", raw, fixed + 8)

    def four(high, low):
        return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
    return raw, strings, four(ms, ls), four(pms, pls)


def test_version_block_strings_and_translation(exe, product_dir):
    raw, strings, file_version, product_version = version_block(exe)
    text = raw.decode("utf-16-le", errors="replace")
    version = configured_version(product_dir)
    assert file_version == product_version == numeric_version(version)
    expected = {"CompanyName": "korvaset", "FileDescription": "Korvaset", "FileVersion": version,
                "ProductName": "Korvaset", "ProductVersion": version}
    assert strings == expected
    for key, value in expected.items():
        # A VS_VERSION_INFO string entry: the key, zero padding, then the value.
        assert re.search(re.escape(key) + r"\x00+" + re.escape(value) + r"\x00", text), key
    assert "000004b0" in text.lower()
    # VarFileInfo\Translation holds language 0x0000 and code page 0x04B0 (1200).
    assert b"T\x00r\x00a\x00n\x00s\x00l\x00a\x00t\x00i\x00o\x00n\x00\x00\x00" in raw
    # It is the block's last value: language 0x0000, then code page 0x04B0, little endian.
    assert raw.rstrip(b"\x00")[-4:] == b"\x00\x00\xb0\x04"


def test_icon_group_32512_has_the_six_32_bit_sizes(exe, tmp_path):
    listing = wrestool(exe, "-l", "--type=14").decode()
    assert re.search(r"--name=32512\b", listing), listing
    ico = tmp_path / "group.ico"
    ico.write_bytes(wrestool(exe, "-x", "--type=14", "--name=32512"))
    sizes = subprocess.run(["icotool", "-l", str(ico)], capture_output=True, text=True,
                           check=True).stdout
    found = sorted(int(w) for w in re.findall(r"--width=(\d+)", sizes))
    assert found == [16, 24, 32, 48, 64, 256]
    assert set(re.findall(r"--bit-depth=(\d+)", sizes)) == {"32"}


def test_exactly_one_manifest_with_only_the_common_controls_dependency(exe):
    listing = wrestool(exe, "-l", "--type=24").decode().strip().splitlines()
    assert len(listing) == 1, listing
    root = ET.fromstring(wrestool(exe, "-x", "--raw", "--type=24"))
    children = [c.tag for c in root]
    assert children == [ASM + "dependency"], children
    identities = root.findall(f".//{ASM}assemblyIdentity")
    assert [(i.get("name"), i.get("version"), i.get("processorArchitecture"), i.get("language"))
            for i in identities] == [("Microsoft.Windows.Common-Controls", "6.0.0.0", "*", "*")]
    text = ET.tostring(root).decode()
    for absent in ("dpiAware", "dpiAwareness", "requestedExecutionLevel", "trustInfo"):
        assert absent not in text


def test_gui_subsystem_and_1_mib_stack(exe):
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], capture_output=True,
                             text=True, check=True).stdout
    assert re.search(r"Subsystem\s+0+2\s", headers), "not the GUI subsystem"
    assert re.search(r"SizeOfStackReserve\s+0*100000\b", headers)
