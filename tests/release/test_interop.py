"""Interoperability with the minisign tool, both ways: key pairs made by either program (with and
without a password) sign with either program, and every signature verifies with both `minisign
-V` and `korvaset-release verify`, which runs the shell's own verification."""
import base64
import json
import os
import pty
import re
import stat
import time

import pytest

from conftest import minisign, release, setting_of

PASSWORD = "Çok gizli parola 1"
PAYLOAD = b"MZ" + bytes(range(256)) * 64  # an "installer", so verify also accepts its kind


def keygen_on_a_terminal(tool, folder, password):
    """korvaset-release keygen on a real terminal (a pseudo-terminal here), the password typed
    twice; returns everything the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:  # the child: its controlling terminal is the pty
        os.execv(str(tool), [str(tool), "keygen", "--out", str(folder)])
    seen = b""

    def read_until(marker, limit=60):
        nonlocal seen
        deadline = time.time() + limit
        while marker not in seen and time.time() < deadline:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        return marker in seen

    try:
        assert read_until(b"Password for the new secret key: "), seen
        os.write(fd, password.encode() + b"\n")
        assert read_until(b"The same password again: "), seen
        os.write(fd, password.encode() + b"\n")
        read_until(b"\x00never", limit=120)  # to the end of the output
    finally:
        ended = None
        for _ in range(600):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                ended = status
                break
            time.sleep(0.1)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        os.close(fd)
    assert ended is not None, f"keygen never ended: {seen!r}"
    assert os.waitstatus_to_exitcode(ended) == 0, seen
    return seen


@pytest.fixture(scope="module")
def keypairs(tmp_path_factory, tool):
    """The four kinds of key pair: made by minisign or by us, with a password or without. Ours
    with a password is made on a terminal, as a maker does it."""
    d = tmp_path_factory.mktemp("pairs")
    pairs = {}
    for maker in ("minisign", "ours"):
        for protected in (False, True):
            name = f"{maker}-{'password' if protected else 'plain'}"
            folder = d / name
            folder.mkdir()
            if maker == "minisign":
                pub, key = folder / "k.pub", folder / "k.key"
                r = minisign("-G", *([] if protected else ["-W"]), "-p", pub, "-s", key,
                             password=PASSWORD if protected else None)
                assert r.code == 0, r.err
            else:
                pub, key = folder / "update.pub", folder / "update.key"
                if protected:
                    pairs["terminal"] = keygen_on_a_terminal(tool, folder, PASSWORD)
                else:
                    r = release("keygen", "--out", folder, "--unencrypted")
                    assert r.code == 0, r.err
            pairs[name] = (pub, key, protected)
    return pairs


def sign_with(signer, key, protected, file, legacy=False, version=None):
    password = PASSWORD if protected else None
    if signer == "minisign":
        comment = "timestamp:1\tfile:package.exe" + (f"\tversion:{version}" if version else "")
        r = minisign("-S", *(["-l"] if legacy else []), *([] if protected else ["-W"]),
                     "-s", key, "-m", file, "-t", comment, password=password)
    else:
        r = release("sign", "--key", key, *(["--legacy"] if legacy else []),
                    *(["--version", version] if version else []), file, password=password)
    assert r.code == 0, r.err
    return file.with_name(file.name + ".minisig")


def verified_by_ours(tool_dir, pub, package, minisig, version="0.2.0"):
    manifest = tool_dir / "manifest.json"
    manifest.write_text(json.dumps({"version": version, "url": "https://u.test/package.exe",
                                    "signature": base64.b64encode(minisig.read_bytes()).decode()}))
    return release("verify", "--manifest", manifest, "--package", package, "--pubkey", pub)


@pytest.mark.parametrize("pair", ["minisign-plain", "minisign-password", "ours-plain",
                                  "ours-password"])
@pytest.mark.parametrize("signer", ["minisign", "ours"])
def test_signatures_verify_with_both_tools(keypairs, tmp_path, pair, signer):
    pub, key, protected = keypairs[pair]
    package = tmp_path / "package.exe"
    package.write_bytes(PAYLOAD)
    minisig = sign_with(signer, key, protected, package, version="0.2.0")
    r = minisign("-V", "-p", pub, "-m", package, "-x", minisig)
    assert r.code == 0, r.err
    assert "version:0.2.0" in r.out
    r = verified_by_ours(tmp_path, pub, package, minisig)
    assert (r.code, r.first_line) == (0, "offer 0.2.0"), r.out + r.err
    # Both refuse the package once one byte differs.
    package.write_bytes(PAYLOAD[:-1] + b"\x00")
    assert minisign("-V", "-p", pub, "-m", package, "-x", minisig).code != 0
    r = verified_by_ours(tmp_path, pub, package, minisig)
    assert r.first_line.startswith("fail signature_invalid:"), r.out + r.err


@pytest.mark.parametrize("signer", ["minisign", "ours"])
def test_legacy_signatures_both_ways(keypairs, tmp_path, signer):
    pub, key, _ = keypairs["minisign-plain" if signer == "ours" else "ours-plain"]
    package = tmp_path / "package.exe"
    package.write_bytes(PAYLOAD)
    minisig = sign_with(signer, key, False, package, legacy=True)
    assert base64.b64decode(minisig.read_text().splitlines()[1])[:2] == b"Ed"
    assert minisign("-V", "-p", pub, "-m", package, "-x", minisig).code == 0
    r = verified_by_ours(tmp_path, pub, package, minisig)
    assert (r.code, r.first_line) == (0, "offer 0.2.0"), r.out + r.err


def test_our_key_files_are_minisigns(keypairs):
    for name in ("ours-plain", "ours-password"):
        pub, key, protected = keypairs[name]
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
        lines = pub.read_text().splitlines()
        # minisign's "%" PRIX64: no leading zeros, so one id in sixteen is shorter.
        assert re.fullmatch(r"untrusted comment: minisign public key [1-9A-F][0-9A-F]{0,15}",
                            lines[0])
        assert (pub.parent / "update.pub.b64").read_text().strip() == setting_of(pub)
    # minisign rebuilds the same public key from our secret key (the protected one is opened by
    # minisign in the signing tests already).
    pub, key, _ = keypairs["ours-plain"]
    rebuilt = key.with_name("rebuilt.pub")
    r = minisign("-R", "-s", key, "-p", rebuilt)
    assert r.code == 0, r.err
    assert rebuilt.read_text() == pub.read_text()


def test_keygen_asks_on_the_terminal_without_echo(keypairs):
    """The protected pair of ours was made on a terminal: both prompts showed, the password never
    did (the signing tests show that it is the password that opens the key)."""
    seen = keypairs["terminal"]
    assert b"Password for the new secret key: " in seen
    assert b"The same password again: " in seen
    assert PASSWORD.encode() not in seen
    assert b"deriving the encryption key" in seen


def test_a_wrong_password_writes_nothing(keypairs, tmp_path):
    _, key, _ = keypairs["minisign-password"]
    package = tmp_path / "package.exe"
    package.write_bytes(PAYLOAD)
    r = release("sign", "--key", key, package, password=PASSWORD + "!")
    assert r.code == 1
    assert "wrong password" in r.err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["package.exe"]
