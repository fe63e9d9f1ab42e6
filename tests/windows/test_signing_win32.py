"""Authenticode signing of the Windows packages with a certificate made for the test (no timestamp
server): the program each package ships, the MSI's custom-action library, the uninstaller that
the NSIS installer writes, and both packages verify against the test's CA with osslsigncode; the
signed installer still installs. Without a certificate the packaging step says the files are
unsigned."""
import shutil
import subprocess
import sys

import pytest
from conftest import configured_version
from installers import PACKAGE, UNINSTALL_KEY, User, packages, reg_delete, require_tools

PASSWORD = "gizli parola"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A CA and a code-signing certificate it issued, as a PKCS#12 file with a password."""
    require_tools("openssl", "osslsigncode")
    folder = tmp_path_factory.mktemp("certificate")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-subj", "/CN=Korvaset Test CA", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", "/CN=Korvaset Test Signer", cwd=folder)
    (folder / "signer.ext").write_text("extendedKeyUsage=codeSigning\n"
                                       "keyUsage=critical,digitalSignature\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "signer.pem", "-days", "2", "-extfile", "signer.ext",
            cwd=folder)
    openssl("pkcs12", "-export", "-in", "signer.pem", "-inkey", "signer.key", "-certfile",
            "ca.pem", "-out", "signer.p12", "-passout", f"pass:{PASSWORD}", cwd=folder)
    (folder / "password.txt").write_text(PASSWORD + "\n")
    return folder


def verified(path, ca):
    result = subprocess.run(["osslsigncode", "verify", "-in", str(path), "-CAfile", str(ca)],
                            capture_output=True, text=True)
    return result.returncode == 0 and "Signature verification: ok" in result.stdout


def test_signed_packages_verify_against_the_makers_certificate(
        wine, build_dir, product_dir, certificate, tmp_path, monkeypatch):
    ca = certificate / "ca.pem"
    program = product_dir / "korvaset.exe"
    # Either source of the password: a file, or the environment variable a setting names.
    signed = packages(tmp_path / "nsis", program, "0.1.0", kinds=("nsis",),
                      signing=["--pkcs12", str(certificate / "signer.p12"),
                               "--password-file", str(certificate / "password.txt")])
    monkeypatch.setenv("KORVASET_TEST_SIGN_PASSWORD", PASSWORD)
    signed.update(packages(tmp_path / "msi", program, "0.1.0", kinds=("msi",),
                           build_dir=build_dir,
                           signing=["--pkcs12", str(certificate / "signer.p12"),
                                    "--password-env", "KORVASET_TEST_SIGN_PASSWORD"]))
    for path in (signed["nsis"], tmp_path / "nsis/korvaset.exe", signed["msi"],
                 tmp_path / "msi/msi/korvaset.exe", tmp_path / "msi/msi/korvaset_msi_actions.dll"):
        assert verified(path, ca), path
    # An unsigned package does not pass the same check.
    version = configured_version(product_dir)
    assert not verified(product_dir / f"package/Korvaset-{version}-setup.exe", ca)

    # The signed installer installs, and the uninstaller it writes is signed too.
    user = User(wine)
    folder = user.profile / "Imzali"
    try:
        assert wine.call(signed["nsis"], ["/S", "/D=C:\\users\\" + user.profile.name
                                          + "\\Imzali"]) == 0
        assert verified(folder / "uninstall.exe", ca)
        assert verified(folder / "korvaset.exe", ca)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        for shortcut in (user.start_menu / "Korvaset.lnk", user.desktop / "Korvaset.lnk"):
            shortcut.unlink(missing_ok=True)
        reg_delete(wine, UNINSTALL_KEY)


def test_without_a_certificate_packaging_says_the_files_are_unsigned(build_dir, product_dir,
                                                                      tmp_path):
    require_tools("wixl", "x86_64-w64-mingw32-strip")
    result = subprocess.run(
        [sys.executable, str(PACKAGE), "msi", "--program", str(product_dir / "korvaset.exe"),
         "--version", "0.1.0", "--out", str(tmp_path),
         "--msi-actions", str(build_dir / "korvaset_msi_actions.dll")],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for name in ("korvaset.exe", "korvaset_msi_actions.dll", "Korvaset-0.1.0.msi"):
        assert f"{name} is unsigned" in result.stdout
