#!/usr/bin/env python3
"""Packaging step: turns a built Windows program into Korvaset's NSIS installer and MSI, each
shipping the program stamped with its installer kind, every file Authenticode-signed when the
maker names a certificate. cmake/windows.cmake runs it; tests run it on programs of their own.

    package_windows.py nsis|msi --program korvaset.exe --version 0.2.0 --out FOLDER
                       [--guard korvaset-update-guard.exe]
                       [--msi-actions korvaset_msi_actions.dll] [--wait-seconds 30]
                       [--test-stops] [SIGNING]
    package_windows.py sign [SIGNING] FILE...

  FOLDER/korvaset.exe                    (nsis) the program, stripped, stamped `nsis`
  FOLDER/Korvaset-<version>-setup.exe    (nsis) packaging/windows/korvaset.nsi, makensis
  FOLDER/msi/korvaset.exe                (msi)  the program, stripped, stamped `msi`
  FOLDER/Korvaset-<version>.msi          (msi)  packaging/windows/korvaset.wxs, wixl

--guard: the update guard installed beside the program (stripped); the shell's updates are
watched by it. The build always ships it; a test's package of a program of its own may leave it
out, and its updates are then unwatched.

--test-stops: (tests only) the installer can be told to stop at a named point of its work, so
that a test can end it there (KORVASET_TEST_INSTALLER_STOP; packaging/windows/korvaset.nsi).

SIGNING: --pkcs12 maker.p12 (--password-file FILE | --password-env NAME) [--timestamp URL].
Without --pkcs12 (or with it empty) nothing is signed and each file is reported as unsigned.
The password is the first line of the password file, or else the value of the named environment
variable; it reaches osslsigncode on its standard input, never on a command line.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGING = ROOT / "packaging/windows"
ICON = ROOT / "icons/icon.ico"
STAMP = ROOT / "tools/stamp_installer_kind.py"
# The shell's runtime-missing dialog names the download page; the installer names the same.
RUNTIME_HEADER = ROOT / "src/webview_env/runtime.hpp"
# ProductCode of each version: a name-based UUID under the package's UpgradeCode, so that one
# version always has one code and two versions never share one.
UPGRADE_CODE = uuid.UUID("F24BD857-37C8-47D6-802C-7F700A11F1FE")
DESCRIPTION = "Korvaset"
STRIP = "x86_64-w64-mingw32-strip"


def fail(message):
    sys.exit(f"package_windows: {message}")


def numbers(version):
    """MAJOR, MINOR, PATCH of a version the build has already checked."""
    match = re.match(r"(\d+)\.(\d+)\.(\d+)", version)
    if not match:
        fail(f"'{version}' is not a version")
    return [int(n) for n in match.groups()]


def runtime_download_url():
    match = re.search(r'"(https://[^"]+)"', RUNTIME_HEADER.read_text())
    if not match:
        fail(f"no download address in {RUNTIME_HEADER}")
    return match.group(1)


# ---- signing ------------------------------------------------------------------------------------

def signing_args(args):
    """The signing options as they were given, for commands that sign later (the uninstaller)."""
    out = []
    for option in ("pkcs12", "password_file", "password_env", "timestamp"):
        value = getattr(args, option)
        if value:
            out += ["--" + option.replace("_", "-"), value]
    return out


def password(args):
    if args.password_file:
        lines = Path(args.password_file).read_text(encoding="utf-8").splitlines()
        return lines[0] if lines else ""
    if args.password_env and args.password_env in os.environ:
        return os.environ[args.password_env]
    fail(f"no password for {args.pkcs12}: set the environment variable "
         f"{args.password_env or '(none named)'} or name a password file")


def sign(args, *targets):
    for target in map(Path, targets):
        if not args.pkcs12:
            print(f"package_windows: {target.name} is unsigned (no certificate: "
                  "KORVASET_SIGN_PKCS12)")
            continue
        signed = target.with_name(target.name + ".signed")
        command = ["osslsigncode", "sign", "-pkcs12", args.pkcs12, "-readpass", "-",
                   "-h", "sha256", "-n", DESCRIPTION]
        if args.timestamp:
            command += ["-ts", args.timestamp]
        command += ["-in", str(target), "-out", str(signed)]
        result = subprocess.run(command, input=password(args) + "\n", text=True,
                                capture_output=True)
        if result.returncode != 0:
            signed.unlink(missing_ok=True)
            fail(f"signing {target} failed:\n{result.stdout}{result.stderr}")
        os.replace(signed, target)


# ---- packages -----------------------------------------------------------------------------------

def shipped(source, destination):
    """`source` without its symbol tables at `destination`: what users download and run."""
    destination.parent.mkdir(parents=True, exist_ok=True)
    strip = shutil.which(STRIP)
    if not strip:
        fail(f"{STRIP} (mingw-w64) is needed to package the program")
    run([strip, "-o", str(destination), str(source)])
    return destination


def pe_fields(data):
    """Offsets of a PE file's TimeDateStamp and CheckSum."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    if data[header:header + 4] != b"PE\0\0":
        fail("not a PE file")
    coff = header + 4
    return coff + 4, coff + 20 + 64


def pe_checksum(data, checksum_at):
    """The PE image checksum: 16-bit one's-complement sum without the field itself, plus the
    file's length."""
    total = 0
    padded = bytes(data) + b"\0" * (len(data) % 2)
    for i in range(0, len(padded), 2):
        if checksum_at <= i < checksum_at + 4:
            continue
        total += padded[i] | padded[i + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def settle(source, destination):
    """Gives `destination` the link time of `source` (stripping writes the current time, so the
    same program would never package to the same bytes twice) and a valid checksum (stamping
    changes bytes it covers)."""
    original = source.read_bytes()
    data = bytearray(destination.read_bytes())
    time_at, checksum_at = pe_fields(data)
    data[time_at:time_at + 4] = original[pe_fields(original)[0]:][:4]
    data[checksum_at:checksum_at + 4] = pe_checksum(data, checksum_at).to_bytes(4, "little")
    destination.write_bytes(data)


def stamped(args, kind, destination):
    """The program stamped `kind` at `destination`, signed after stamping (the stamp changes
    bytes that the signature covers)."""
    shipped(args.program, destination)
    run([sys.executable, str(STAMP), str(destination), kind])
    settle(args.program, destination)
    sign(args, destination)
    return destination


def run(command, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    if result.returncode != 0:
        fail(f"{shlex.join(command)} failed:\n{result.stdout}{result.stderr}")


def guard(args, destination):
    """The update guard as it is shipped, or None when the package has none."""
    if not args.guard:
        return None
    shipped(args.guard, destination)
    settle(Path(args.guard), destination)
    sign(args, destination)
    return destination


def nsis(args):
    out = Path(args.out)
    program = stamped(args, "nsis", out / "korvaset.exe")
    guard_file = guard(args, out / "korvaset-update-guard.exe")
    setup = out / f"Korvaset-{args.version}-setup.exe"
    major, minor, patch = numbers(args.version)
    command = [
        "makensis", "-V2", "-INPUTCHARSET", "UTF8",
        f"-DVERSION={args.version}", f"-DVERSION_NUMERIC={major}.{minor}.{patch}.0",
        f"-DPROGRAM={program}", f"-DICON={ICON}", f"-DOUTFILE={setup}",
        f"-DRUNTIME_DOWNLOAD_URL={runtime_download_url()}",
        f"-DWAIT_SECONDS={args.wait_seconds}"]
    if guard_file:
        command.append(f"-DGUARD={guard_file}")
    if args.test_stops:
        command.append("-DTEST_STOPS")
    if args.pkcs12:
        # makensis signs the uninstaller it writes into the installer with this command.
        sign_command = [sys.executable, str(Path(__file__).resolve()), "sign", *signing_args(args)]
        command.append("-DSIGN_COMMAND=" + " ".join(f'"{a}"' for a in sign_command))
    command.append(str(PACKAGING / "korvaset.nsi"))
    run(command)
    sign(args, setup)
    return setup


def msi(args):
    major, minor, patch = numbers(args.version)
    if major > 255 or minor > 255:
        fail(f"an MSI cannot carry version {args.version}: Windows Installer holds at most "
             "255.255.65535")
    if not args.msi_actions:
        fail("the MSI needs --msi-actions (korvaset_msi_actions.dll)")
    out = Path(args.out)
    program = stamped(args, "msi", out / "msi/korvaset.exe")
    actions = shipped(args.msi_actions, out / "msi/korvaset_msi_actions.dll")
    settle(Path(args.msi_actions), actions)
    sign(args, actions)
    guard_file = guard(args, out / "msi/korvaset-update-guard.exe")
    shutil.copyfile(ICON, out / "msi/korvaset.ico")
    package = (out / f"Korvaset-{args.version}.msi").resolve()
    product_code = str(uuid.uuid5(UPGRADE_CODE, f"Korvaset {args.version}")).upper()
    # wixl finds the files it packs only by names relative to its working folder.
    run(["wixl", "-a", "x64", "-o", str(package),
         "-D", f"Version={major}.{minor}.{patch}", "-D", f"VersionText={args.version}",
         "-D", f"ProductCode={product_code}", "-D", f"Program={program.name}",
         "-D", f"Actions={actions.name}", "-D", "Icon=korvaset.ico",
         "-D", f"RuntimeUrl={runtime_download_url()}",
         "-D", f"WaitSeconds={args.wait_seconds}",
         *(["-D", f"Guard={guard_file.name}"] if guard_file else []),
         str(PACKAGING / "korvaset.wxs")],
        cwd=out / "msi")
    sign(args, package)
    return package


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=["nsis", "msi", "sign"])
    parser.add_argument("files", nargs="*", help="sign: the files to sign")
    parser.add_argument("--program", type=Path)
    parser.add_argument("--version")
    parser.add_argument("--out")
    parser.add_argument("--msi-actions")
    parser.add_argument("--guard", type=Path, help="the update guard shipped beside the program")
    parser.add_argument("--wait-seconds", type=int, default=30,
                        help="how long the installers wait for a running Korvaset to end")
    parser.add_argument("--test-stops", action="store_true",
                        help="tests only: stops at a point named in the environment")
    parser.add_argument("--pkcs12", default="")
    parser.add_argument("--password-file", default="")
    parser.add_argument("--password-env", default="")
    parser.add_argument("--timestamp", default="")
    args = parser.parse_intermixed_args()
    if args.what == "sign":
        sign(args, *args.files)
        return
    if not (args.program and args.version and args.out):
        parser.error("nsis and msi need --program, --version and --out")
    print(nsis(args) if args.what == "nsis" else msi(args))


if __name__ == "__main__":
    main()
