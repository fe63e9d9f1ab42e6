"""`korvaset-release verify` on the shared update scenarios (tests/data/update_scenarios), which
the shell's own update path runs too (tests/unit/updater/scenarios_posix_test.cpp): the verdict
must be the one both are held to."""
import base64
import json
import os

import pytest

from conftest import SCENARIOS, minisign, release

DOC = json.loads((SCENARIOS / "scenarios.json").read_text())
# Whether the tool under test is a test build (CTest says; run by hand, the test tree's tool is).
TEST_BUILD = os.environ.get("KORVASET_TEST_BUILD", "1") == "1"


def fill(value, signature):
    if value == "{signature}":
        return signature
    if isinstance(value, dict):
        return {k: fill(v, signature) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, signature) for v in value]
    return value


def prepare(s, keys, folder):
    """The scenario's manifest and served package as files, signed as it says."""
    original = (SCENARIOS / s["package"]).read_bytes()
    signed = folder / "signed"
    signed.write_bytes(original)
    how = s["sign"]
    r = minisign("-S", *(["-l"] if how.get("legacy") else []), "-s", keys.key(how["key"]),
                 "-m", signed, "-x", folder / "signed.minisig", "-t", how["trusted_comment"])
    assert r.code == 0, r.err
    minisig = (folder / "signed.minisig").read_bytes()
    package = bytearray(original)
    if s.get("tamper") == "package":
        package[len(package) // 2] ^= 0x01
    if s.get("tamper") == "trusted_comment":
        lines = minisig.split(b"\n")
        lines[2] += b"\tedited"
        minisig = b"\n".join(lines)
    signature = base64.b64encode(minisig).decode()
    text = (json.dumps(fill(s["manifest"], signature)) if "manifest" in s
            else s["manifest_text"])
    text = text.rjust(s.get("pad_manifest_to", 0))
    (folder / "manifest.json").write_text(text)
    (folder / "package").write_bytes(bytes(package))


@pytest.mark.parametrize("scenario", DOC["scenarios"], ids=[s["name"] for s in DOC["scenarios"]])
def test_verify_agrees_with_the_shell(tool, keys, tmp_path, scenario):
    env = {}
    if "max_package_bytes" in scenario:  # a test build's stand-in for the build setting
        if not TEST_BUILD:
            pytest.skip("needs a test build (KORVASET_TEST_BUILD=ON): only it reads "
                        "KORVASET_TEST_MAX_PACKAGE_BYTES, the scenario's download limit")
        env["KORVASET_TEST_MAX_PACKAGE_BYTES"] = str(scenario["max_package_bytes"])
    prepare(scenario, keys, tmp_path)
    r = release("verify", "--manifest", tmp_path / "manifest.json", "--package",
                tmp_path / "package", "--pubkey", keys.pub("release"),
                "--current", scenario["current"], "--target", scenario["target"], env=env)
    verdict = r.first_line.split(":")[0]
    assert verdict == scenario["expect"], r.out + r.err
    assert r.code == (1 if verdict.startswith("fail") else 0), r.out + r.err


def test_verify_names_what_it_assumed_and_defaults_to_the_product(tool, keys, tmp_path):
    s = DOC["scenarios"][0]
    assert s["target"] == "windows-x86_64-nsis"
    prepare(s, keys, tmp_path)
    # The product is the NSIS-installed Windows program, at this build's version.
    r = release("verify", "--manifest", tmp_path / "manifest.json", "--package",
                tmp_path / "package", "--pubkey", keys.pub("release"))
    assert (r.code, r.first_line) == (0, "offer 0.2.0"), r.out + r.err
    assert "on windows-x86_64-nsis" in r.out
    assert "its installer: setup.exe" in r.out
    # A Linux shell finds nothing for itself in it, naming the keys it tried.
    r = release("verify", "--manifest", tmp_path / "manifest.json", "--pubkey",
                keys.pub("release"), "--target", "linux-x86_64-deb")
    assert r.first_line.startswith("fail platform_not_found:"), r.out + r.err
    assert '"linux-x86_64-deb", "linux-x86_64"' in r.first_line
    # Without --package the offer is reported and the package left alone.
    r = release("verify", "--manifest", tmp_path / "manifest.json", "--pubkey",
                keys.pub("release"), "--current", "v0.1.0")
    assert (r.code, r.first_line) == (0, "offer 0.2.0"), r.out + r.err
    assert "package not checked" in r.out
    # The key the build's shell trusts is not the run's key.
    r = release("verify", "--manifest", tmp_path / "manifest.json", "--package",
                tmp_path / "package")
    assert r.first_line.startswith("fail key_id_mismatch:"), r.out + r.err


@pytest.mark.parametrize("args, message", [
    (["--target", "windows-x64"], "no platform"),
    (["--current", "V1.0.0"], "not a version"),
    (["--pubkey", "bm90IGEga2V5"], "not a minisign public key"),
    (["--package", "/nonexistent/package"], "/nonexistent/package: "),
])
def test_verify_usage_errors(tool, keys, tmp_path, args, message):
    prepare(DOC["scenarios"][0], keys, tmp_path)
    base = ["verify", "--manifest", tmp_path / "manifest.json"]
    if "--pubkey" not in args:
        base += ["--pubkey", keys.pub("release")]
    r = release(*base, *args)
    assert r.code == 2, r.out + r.err
    assert message in r.err
    r = release("verify", "--manifest", tmp_path / "absent.json")
    assert r.code == 2 and "no such file" in r.err
