"""`korvaset-release keygen` and `sign` on bad input: existing keys are kept, unreadable or
damaged keys and files are reported in one line, and nothing is written then, not even half."""
import base64
import stat
import subprocess

import pytest

from conftest import minisign, release


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def test_keygen_keeps_an_existing_key_unless_forced(tool, tmp_path):
    r = release("keygen", "--out", tmp_path / "k", "--unencrypted")
    assert r.code == 0, r.err
    folder = tmp_path / "k"
    assert names(folder) == ["update.key", "update.pub", "update.pub.b64"]
    assert r.out.strip() == (folder / "update.pub.b64").read_text().strip()
    assert stat.S_IMODE((folder / "update.key").stat().st_mode) == 0o600
    before = {n: (folder / n).read_bytes() for n in names(folder)}

    for leftover in ("update.key", "update.pub.b64"):
        keep = folder / leftover
        others = [n for n in names(folder) if n != leftover]
        for n in others:
            (folder / n).rename(tmp_path / n)
        r = release("keygen", "--out", folder, "--unencrypted")
        assert r.code == 1 and "--force" in r.err, r.err
        assert names(folder) == [leftover] and keep.read_bytes() == before[leftover]
        for n in others:
            (tmp_path / n).rename(folder / n)

    r = release("keygen", "--out", folder, "--unencrypted", "--force")
    assert r.code == 0, r.err
    assert names(folder) == ["update.key", "update.pub", "update.pub.b64"]
    assert (folder / "update.key").read_bytes() != before["update.key"]
    assert stat.S_IMODE((folder / "update.key").stat().st_mode) == 0o600


@pytest.mark.parametrize("args, code, message", [
    (["--password-fd", "0", "--unencrypted"], 2, "exclude each other"),
    (["--password-fd", "x"], 1, "descriptor number"),
    (["--password-fd", "97"], 1, "no such open descriptor"),
    (["extra"], 2, "unexpected"),
])
def test_keygen_refuses_without_writing(tool, tmp_path, args, code, message):
    r = release("keygen", "--out", tmp_path, *args)
    assert r.code == code, r.err
    assert message in r.err
    assert names(tmp_path) == []


def test_keygen_without_a_terminal_says_how(tool, tmp_path):
    # No controlling terminal (a new session), no --password-fd.
    p = subprocess.run([str(tool), "keygen", "--out", str(tmp_path)], capture_output=True,
                       text=True, stdin=subprocess.DEVNULL, start_new_session=True)
    assert p.returncode == 1
    assert "no terminal" in p.stderr and "--password-fd" in p.stderr
    assert names(tmp_path) == []
    r = release("keygen", "--out", tmp_path, password="")
    assert r.code == 1 and "--unencrypted" in r.err
    assert names(tmp_path) == []


def test_sign_writes_both_forms_for_every_file(keys, tmp_path):
    a, b = tmp_path / "a.exe", tmp_path / "b ü.zip"
    a.write_bytes(b"MZ a")
    b.write_bytes(b"PK b")
    r = release("sign", "--key", keys.key("release"), "--version", "v1.2.3-rc.1+7", a, b)
    assert r.code == 0, r.err
    for f in (a, b):
        minisig = f.with_name(f.name + ".minisig").read_text()
        comment = minisig.splitlines()[2]
        assert comment.startswith("trusted comment: timestamp:")
        assert comment.endswith(f"\tfile:{f.name}\thashed\tversion:1.2.3-rc.1+7")
        assert f.with_name(f.name + ".sig").read_text().strip() == base64.b64encode(
            minisig.encode()).decode()
        assert minisign("-V", "-p", keys.pub("release"), "-m", f).code == 0
    # Signing again replaces the signatures.
    assert release("sign", "--key", keys.key("release"), a).code == 0
    assert "version:" not in a.with_name("a.exe.minisig").read_text()


def damaged_keys(keys, folder):
    whole = keys.key("release").read_text()
    line = whole.splitlines()[1]
    cases = {
        "truncated": whole[: len(whole) // 2],
        "empty": "",
        "a public key": keys.pub("release").read_text(),
        "one byte short": whole.splitlines()[0] + "\n" + line[:-4] + "\n",
    }
    out = {}
    for name, text in cases.items():
        p = folder / f"{name}.key"
        p.write_text(text)
        out[name] = p
    return out


def test_sign_refuses_damaged_keys_and_files_without_writing(keys, tmp_path):
    keydir = tmp_path / "keys"
    keydir.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    package = work / "package.exe"
    package.write_bytes(b"MZ")
    for name, key in damaged_keys(keys, keydir).items():
        r = release("sign", "--key", key, package)
        assert r.code == 1, (name, r.err)
        assert len(r.err.strip().splitlines()) == 1, r.err
        assert names(work) == ["package.exe"], name
    bad_inputs = [
        (["--key", keydir / "absent.key", package], "no such file"),
        (["--key", keys.key("release"), package, work / "absent.exe"], "no such file"),
        (["--key", keys.key("release"), package, work], "not a regular file"),
        (["--key", keys.key("release"), "--version", "V1.0.0", package], "not a version"),
    ]
    tabbed = work / "a\tversion:9.9.9"
    tabbed.write_bytes(b"MZ")
    bad_inputs.append((["--key", keys.key("release"), package, tabbed], "control characters"))
    for args, message in bad_inputs:
        r = release("sign", *args)
        assert r.code == 1, r.err
        assert message in r.err.lower()
        named = [str(a) for a in args if str(a).startswith(str(work))][-1]
        assert r.err.count(named) <= 1, r.err  # named once, not twice
        assert sorted(n for n in names(work) if "minisig" in n or n.endswith(".sig")) == []


def test_command_line(tool):
    r = release("--help")
    assert r.code == 0 and "keygen" in r.out and "verify" in r.out
    assert release().code == 2
    r = release("--version")
    assert r.code == 0 and r.out.startswith("korvaset-release ")
    r = release("frobnicate")
    assert r.code == 2 and "unknown command" in r.err
    r = release("sign", "--nope")
    assert r.code == 2 and "unknown option --nope" in r.err
    r = release("sign", "--key")
    assert r.code == 2 and "needs a value" in r.err
    assert release("sign", "--key", "k").code == 2
