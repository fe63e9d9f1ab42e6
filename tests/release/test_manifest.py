"""`korvaset-release manifest`: a manifest the shell accepts, or a refusal with a one-line reason
and nothing written, for every kind of mistake the shell would stumble over."""
import json
import re

import pytest

from conftest import release

URL = "https://korvaset.com/indir/Korvaset-0.2.0-setup.exe"
MSI_URL = "https://korvaset.com/indir/Korvaset-0.2.0.msi"


@pytest.fixture(scope="module")
def signed(tmp_path_factory, keys):
    """Korvaset-0.2.0-setup.exe and .msi signed with the shell's key by korvaset-release, plus
    signatures that are wrong in one way each, in one folder."""
    d = tmp_path_factory.mktemp("signed")
    for name in ("Korvaset-0.2.0-setup.exe", "Korvaset-0.2.0.msi"):
        (d / name).write_bytes(b"MZ installer of " + name.encode())
        r = release("sign", "--key", keys.key("release"), "--version", "0.2.0", d / name)
        assert r.code == 0, r.err
    other = d / "other.exe"
    other.write_bytes(b"MZ")
    assert release("sign", "--key", keys.key("other"), "--version", "0.2.0", other).code == 0
    later = d / "later.exe"
    later.write_bytes(b"MZ")
    assert release("sign", "--key", keys.key("release"), "--version", "0.3.0", later).code == 0
    (d / "garbage.sig").write_text("bm90IGEgc2lnbmF0dXJl\n")
    full = (d / "Korvaset-0.2.0-setup.exe.minisig").read_text()
    (d / "truncated.minisig").write_text(full[: len(full) // 2])
    (d / "notes-latin5.txt").write_bytes("Sürüm notları".encode("iso-8859-9"))  # Turkish, not UTF-8
    (d / "notes-huge.txt").write_text("x" * (1024 * 1024 + 1))
    (d / "notes-big.txt").write_text("x" * (1024 * 1024 - 10))  # fits, the manifest does not
    return d


def make(signed, keys, *args, out=True):
    target = signed / "out.json"
    target.unlink(missing_ok=True)
    r = release("manifest", "--pubkey", keys.pub("release"), *args,
                *(["--out", target] if out else []), cwd=signed)
    return r, target


def test_a_manifest_the_shell_accepts(signed, keys):
    (signed / "notes.md").write_text("Yeni sürüm:\n- hızlı\n")
    r, out = make(signed, keys, "--version", "v0.2.0", "--notes-file", "notes.md",
                  "--pub-date", "now", "--platform", f"windows-x86_64-nsis={URL}",
                  "--platform", f"windows-x86_64-msi={MSI_URL}")
    assert r.code == 0, r.err
    m = json.loads(out.read_text())
    assert list(m) == ["version", "notes", "pub_date", "platforms"]
    assert m["version"] == "0.2.0"
    assert m["notes"] == "Yeni sürüm:\n- hızlı\n"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", m["pub_date"])
    assert m["platforms"]["windows-x86_64-nsis"]["url"] == URL
    assert m["platforms"]["windows-x86_64-nsis"]["signature"] == (
        signed / "Korvaset-0.2.0-setup.exe.sig").read_text().strip()
    # What each Windows shell takes from it; an unstamped one finds nothing.
    assert f'windows-x86_64-nsis: "{URL}"' in r.err
    assert f'windows-x86_64-msi: "{MSI_URL}"' in r.err
    assert "windows-x86_64 (unstamped): nothing" in r.err
    # The shell's check offers it and the package passes.
    for target, package in (("windows-x86_64-nsis", "Korvaset-0.2.0-setup.exe"),
                            ("windows-x86_64-msi", "Korvaset-0.2.0.msi")):
        v = release("verify", "--manifest", out, "--package", signed / package,
                    "--pubkey", keys.pub("release"), "--target", target)
        assert (v.code, v.first_line) == (0, "offer 0.2.0"), v.out + v.err
    # Printed instead of written without --out; an explicit SIGFILE, .minisig or .sig, works.
    r, _ = make(signed, keys, "--version", "0.2.0", "--platform",
                f"windows-x86_64={URL},Korvaset-0.2.0-setup.exe.minisig", out=False)
    assert r.code == 0, r.err
    assert json.loads(r.out)["platforms"]["windows-x86_64"]["signature"] == m["platforms"][
        "windows-x86_64-nsis"]["signature"]


GOOD = ["--platform", f"windows-x86_64-nsis={URL}"]


def plat(spec):
    return ["--platform", spec]


REFUSALS = [
    # (what, --version, the other arguments, a piece of the one-line reason)
    ("capital V", "V0.2.0", GOOD, "not a version"),
    ("two parts", "0.2", GOOD, "not a version"),
    ("leading zero", "0.02.0", GOOD, "not a version"),
    ("30 February", "0.2.0", GOOD + ["--pub-date", "2025-02-30T10:00:00Z"], "RFC 3339"),
    ("space for T", "0.2.0", GOOD + ["--pub-date", "2025-03-01 10:00:00Z"], "RFC 3339"),
    ("no offset", "0.2.0", GOOD + ["--pub-date", "2025-03-01T10:00:00"], "RFC 3339"),
    ("relative URL", "0.2.0",
     plat("windows-x86_64-nsis=/indir/Korvaset-0.2.0-setup.exe,Korvaset-0.2.0-setup.exe.sig"),
     "not an absolute URL"),
    ("no scheme", "0.2.0",
     plat("windows-x86_64-nsis=korvaset.com/Korvaset-0.2.0-setup.exe,Korvaset-0.2.0-setup.exe.sig"),
     "not an absolute URL"),
    ("ftp URL", "0.2.0", plat("windows-x86_64-nsis=ftp://korvaset.com/Korvaset-0.2.0-setup.exe"),
     "over https only, not ftp:"),
    # The shell's update settings do not allow plain http, so its package address is refused.
    ("plain http URL", "0.2.0",
     plat("windows-x86_64-nsis=http://korvaset.com/indir/Korvaset-0.2.0-setup.exe,"
          "Korvaset-0.2.0-setup.exe.sig"),
     "over https only, not http:"),
    ("URL without a file name", "0.2.0", plat("windows-x86_64-nsis=https://korvaset.com/indir/"),
     "names no file"),
    ("duplicate key", "0.2.0", GOOD + GOOD, "given twice"),
    ("kind of the other system", "0.2.0", plat(f"windows-x86_64-deb={URL}"), "no build of ours"),
    ("capital W", "0.2.0", plat(f"Windows-x86_64-nsis={URL}"), "no build of ours"),
    ("architecture misspelt", "0.2.0", plat(f"windows-x64={URL}"), "no build of ours"),
    ("unknown kind", "0.2.0", plat(f"windows-x86_64-exe={URL}"), "no build of ours"),
    ("not KEY=URL", "0.2.0", plat(URL), "not KEY=URL"),
    ("signature file missing", "0.2.0", plat(f"windows-x86_64-nsis={URL},absent.sig"),
     "no such file"),
    ("not a signature", "0.2.0", plat(f"windows-x86_64-nsis={URL},garbage.sig"),
     "not a minisign signature"),
    ("truncated signature", "0.2.0", plat(f"windows-x86_64-nsis={URL},truncated.minisig"),
     "not a minisign signature"),
    ("another key", "0.2.0", plat(f"windows-x86_64-nsis={URL},other.exe.sig"), "signed by key"),
    ("signed for another version", "0.2.0", plat(f"windows-x86_64-nsis={URL},later.exe.sig"),
     "signed version mismatch"),
    ("notes not UTF-8", "0.2.0", GOOD + ["--notes-file", "notes-latin5.txt"], "not UTF-8"),
    ("notes past the shell's limit", "0.2.0", GOOD + ["--notes-file", "notes-huge.txt"],
     "longer than"),
    ("a manifest past the shell's limit", "0.2.0", GOOD + ["--notes-file", "notes-big.txt"],
     "the manifest is longer than 1048576 bytes"),
]


@pytest.mark.parametrize("what, version, args, reason", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(signed, keys, what, version, args, reason):
    r, out = make(signed, keys, "--version", version, *args)
    assert r.code == 1, r.out + r.err
    lines = r.err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("korvaset-release: manifest refused: "), r.err
    assert reason in lines[0]
    assert not out.exists()
    assert not list(signed.glob("out.json*"))  # no staged file left either


def test_usage(signed, keys):
    r, _ = make(signed, keys, "--version", "0.2.0")
    assert r.code == 2 and "--platform" in r.err
    r, _ = make(signed, keys, "--platform", f"windows-x86_64-nsis={URL}")
    assert r.code == 2
    r = release("manifest", "--version", "0.2.0", "--version", "0.3.0",
                "--platform", f"windows-x86_64-nsis={URL}")
    assert r.code == 2 and "given twice" in r.err
