"""The Debian package as a user gets it: made from this build's programs by the packaging step,
checked by lintian, desktop-file-validate and appstreamcli, installed for real with apt, updated
through its own root helper (which refuses everything but a newer package signed with the key the
installed package trusts), started from its desktop entry on the harness desktop, and removed
again without a trace outside the user's data.

Installing needs root (CI runs as root on a throwaway machine). The package is the test build's,
so the program talks to the loopback servers like every other end-to-end test; the packaging is
the same as `make deb`'s. An installed package is machine-wide, so runs of this test on one
machine take turns."""
import base64
import configparser
import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness.desktop import Processes
from harness.net import Response
from harness.shell import BIN, Shell, wait_until, x
from harness.updates import UpdateSigner, debian_package

SOURCE = Path(__file__).resolve().parents[2]
IDENTIFIER = "com.korvaset.masaustu"
DESKTOP = f"/usr/share/applications/{IDENTIFIER}.desktop"
HELPER = "usr/lib/korvaset/korvaset-install-update"
TRUSTED_KEY = "usr/share/korvaset/update.pub"
# The version the update is built as: a pre-release, so that the signed SemVer version and the
# package's Debian version ("0.2.0~rc.1") differ in text and must be matched as the packaging
# step maps them.
UPDATE_VERSION = "0.2.0-rc.1"
UPDATE_DEBIAN_VERSION = "0.2.0~rc.1"
APP = "app.korvaset.test"
# Machine-wide on purpose: it guards the machine-wide package.
LOCK = Path("/run/lock/korvaset-deb-package-test.lock")
# Where an installed package could leave something behind.
TRACE_ROOTS = ["/usr", "/etc", "/var/lib", "/var/cache", "/opt"]
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=300", "-o", "Dpkg::Use-Pty=0"]


def run(*args, check=True, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, **kw)


def installed(package="korvaset"):
    r = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return r.returncode == 0 and r.stdout.endswith(" installed")


def traces():
    """Every path under the trace roots whose name mentions Korvaset."""
    r = run("find", *TRACE_ROOTS, "-xdev", "-iname", "*korvaset*", check=False)
    return set(r.stdout.split("\n")) - {""}


def known(package="korvaset"):
    """dpkg has the package in any state but gone (half done included)."""
    r = run("dpkg-query", "-W", "-f=${db:Status-Status}", package, check=False)
    return r.returncode == 0 and r.stdout not in ("", "not-installed")


@pytest.fixture
def machine():
    """Root, this test's turn on the machine, and no Korvaset package installed but ours."""
    if os.geteuid() != 0:
        pytest.skip("installing the package for real needs root (CI runs the tests as root)")
    LOCK.parent.mkdir(parents=True, exist_ok=True)  # a container may lack /run/lock
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed():
            pytest.skip("a korvaset package is already installed on this machine")
        try:
            yield
        finally:
            if installed():
                run(*APT, "purge", "--yes", "korvaset", check=False)
            # A test that failed half way may leave it half done, which apt-get will not touch.
            if known():
                run("dpkg", "--purge", "korvaset", check=False)


def build_package(out, version, pubkey):
    """The package built from this build's programs at `version`, trusting `pubkey` (the
    KORVASET_UPDATE_PUBKEY form) for its updates."""
    build = Path(BIN).parent
    r = run(sys.executable, str(SOURCE / "packaging/linux/build_deb.py"),
            "--launcher", str(build / "korvaset"), "--shell", str(build / "korvaset-shell"),
            "--helper", str(build / "korvaset-install-update"),
            "--guard", str(build / "korvaset-update-guard"), "--update-pubkey", pubkey,
            "--version", version, "--out-dir", str(out))
    return Path(r.stdout.strip())


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    return UpdateSigner(tmp_path_factory.mktemp("keys"))


@pytest.fixture(scope="module")
def package(tmp_path_factory, signer):
    """The package built from this build's programs, trusting the run's update key, and its
    contents unpacked beside it; built once for the tests here, which only read it."""
    folder = tmp_path_factory.mktemp("package")
    deb = build_package(folder / "out", os.environ["KORVASET_VERSION"], signer.pubkey)
    tree = folder / "tree"
    run("dpkg-deb", "-x", str(deb), str(tree))
    return deb, tree


def test_package_passes_the_validators_and_holds_what_a_desktop_needs(package, signer, artifacts):
    deb, tree = package
    arch = run("dpkg", "--print-architecture").stdout.strip()
    version = os.environ["KORVASET_VERSION"]
    assert deb.name == f"korvaset_{version}_{arch}.deb"

    # No error and no warning; what remains are notes (hardening flags the build does not set,
    # "misspellings" that strings(1) makes of adjacent texts), kept with the artefacts.
    lintian = run("lintian", "--info", "--display-level", ">=info", str(deb), check=False)
    (artifacts / "lintian.txt").write_text(lintian.stdout + lintian.stderr)
    assert re.findall(r"^[EW]: .*$", lintian.stdout, re.M) == [], lintian.stdout
    assert lintian.returncode == 0, lintian.stdout + lintian.stderr

    desktop = tree / DESKTOP.lstrip("/")
    validated = run("desktop-file-validate", str(desktop), check=False)
    (artifacts / "desktop-file-validate.txt").write_text(validated.stdout + validated.stderr)
    assert validated.returncode == 0 and validated.stdout == "", validated.stdout
    metainfo = tree / f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml"
    validated = run("appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo),
                    check=False)
    (artifacts / "appstreamcli.txt").write_text(validated.stdout + validated.stderr)
    assert validated.returncode == 0, validated.stdout

    # The action whose message pkexec shows when an update asks for a password.
    policy = tree / f"usr/share/polkit-1/actions/{IDENTIFIER}.policy"
    validated = run("xmllint", "--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd",
                    str(policy), check=False)
    assert validated.returncode == 0, validated.stderr
    assert f"/{HELPER}</annotate>" in policy.read_text()

    fields = {name: run("dpkg-deb", "-f", str(deb), name).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Depends", "Installed-Size")}
    (artifacts / "control.txt").write_text(run("dpkg-deb", "-I", str(deb)).stdout)
    assert fields["Package"] == "korvaset" and fields["Architecture"] == arch
    # Computed from the programs' libraries, so the web view's and the toolkit's are there.
    depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",")}
    assert {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "glib-networking",
            "libsodium23"} <= depends
    # The updater speaks HTTPS through the web engine's own libraries: no second TLS stack.
    assert not {d for d in depends if d.startswith(("libcurl", "libssl"))}, depends

    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop, encoding="utf-8")
    e = entry["Desktop Entry"]
    assert (e["Name"], e["Exec"], e["Icon"]) == ("Korvaset", "korvaset %U", IDENTIFIER)
    for size in ("32x32", "128x128", "256x256"):
        icon = tree / f"usr/share/icons/hicolor/{size}/apps/{IDENTIFIER}.png"
        assert run("identify", "-format", "%wx%h", str(icon)).stdout == size
    assert (tree / "usr/bin/korvaset").readlink() == Path("../lib/korvaset/korvaset")
    assert (tree / "usr/share/doc/korvaset/copyright").exists()
    # The update helper is a program of the build, and the key it trusts is the build's.
    helper = tree / HELPER
    assert helper.stat().st_mode & 0o777 == 0o755
    assert helper.read_bytes()[:4] == b"\x7fELF"
    key = tree / TRUSTED_KEY
    assert key.read_bytes() == signer.pub.read_bytes()
    owners = run("dpkg-deb", "-c", str(deb)).stdout
    assert re.search(rf"^-rw-r--r-- root/root .* \./{TRUSTED_KEY}$", owners, re.M), owners
    shell = tree / "usr/lib/korvaset/korvaset-shell"
    stamp = run(sys.executable, str(SOURCE / "tools/stamp_installer_kind.py"), str(shell), "--show")
    assert stamp.stdout.strip() == "deb"
    # Stripped: no debug sections ship.
    assert ".debug_info" not in run("readelf", "-S", str(shell)).stdout


def korvaset_state():
    """What dpkg says of the installed korvaset: status, version and files."""
    r = run("dpkg-query", "-W", "-f=${Status} ${Version}\n", "korvaset", check=False)
    files = run("dpkg-query", "-L", "korvaset", check=False).stdout
    return r.stdout, files


def same_installation(a, b):
    """Two korvaset_state() answers name the same version and the same files (in any order: a
    package the helper kept and put back lists them in its own)."""
    return a[0] == b[0] and sorted(a[1].split("\n")) == sorted(b[1].split("\n"))


def helper_folders():
    """The helper's own folders of root's: none may stay behind."""
    return sorted(p.name for p in Path("/tmp").glob("korvaset-install-update.*"))


def minisig(signature):
    """The .minisig file's bytes from the manifest's form of a signature."""
    return base64.b64decode(signature)


SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def polkit_prompts(command_line, languages, action="com.korvaset.masaustu.update"):
    """What a text authentication agent shows, in each of `languages`, when a process of another
    user than root asks for `action` with the details pkexec passes for
    `command_line`: the real polkitd with the installed action, on a system bus of the test's
    own (the machine may have none), and pkttyagent on a terminal of its own."""
    # polkitd gives up root for a user of its own, which must reach the bus's socket.
    folder = Path(tempfile.mkdtemp(prefix="korvaset-polkit-"))
    folder.chmod(0o755)
    procs = Processes()
    try:
        return _polkit_prompts(procs, folder, command_line, languages, action)
    finally:
        procs.stop_all()
        shutil.rmtree(folder)


def _polkit_prompts(procs, folder, command_line, languages, action):
    socket = folder / "system_bus"
    (folder / "bus.conf").write_text(SYSTEM_BUS_CONFIG.format(socket=socket))
    address = f"unix:path={socket}"
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    procs.start(["dbus-daemon", "--config-file", str(folder / "bus.conf"), "--nofork",
                 "--nopidfile"], stderr=subprocess.DEVNULL)
    wait_until(socket.exists, timeout=20, message="the test's system bus did not start")
    procs.start(["/usr/lib/polkit-1/polkitd", "--no-debug"], env=env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    wait_until(lambda: "true" in run(
        "gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus",
        "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
        "org.freedesktop.PolicyKit1", check=False).stdout,
        timeout=20, message="polkitd did not come up")
    subject = procs.start(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           "sleep", "300"])
    prompts = {}
    for lang in languages:
        log = folder / f"agent-{lang}.txt"
        agent = procs.start(["script", "-qfec", f"pkttyagent --process {subject.pid}", str(log)],
                            env=dict(env, LANG=lang), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        checks = []

        def asked():
            # Until the agent has registered, a check ends at once, refused: ask again.
            if not checks or checks[-1].poll() is not None:
                checks.append(procs.start(
                    ["pkcheck", "--action-id", action,
                     "--process", str(subject.pid), "--allow-user-interaction",
                     "--detail", "program", command_line.split(" ")[0],
                     "--detail", "command_line", command_line],
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            return log.exists() and "Password:" in log.read_text(errors="replace")
        try:
            wait_until(asked, timeout=30, interval=0.5, message=f"no password prompt ({lang})")
        finally:
            for p in (*checks, agent):
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGTERM)
                    p.wait()
        prompts[lang] = re.sub(r"\x1b\[[0-9;]*m", "", log.read_text(errors="replace"))
    return prompts


class CloseWatch:
    """Calls `then` once the file at `path` has been opened for reading and closed again (inotify's
    IN_CLOSE_NOWRITE), from a thread of its own; `fired` tells whether it did."""
    IN_CLOSE_NOWRITE = 0x10

    def __init__(self, path, then):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_CLOSE_NOWRITE)
        assert wd >= 0, os.strerror(ctypes.get_errno())
        self.then = then
        self.fired = threading.Event()
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        ready, _, _ = select.select([self.fd], [], [], 120)
        if ready:
            os.read(self.fd, 4096)
            self.then()
            self.fired.set()

    def close(self):
        self.thread.join(130)
        os.close(self.fd)


def install_then_update_through_the_root_helper(deb, tree, signer, tmp_path, artifacts):
    """Installs `deb` with apt as a user does, then shows that its root helper refuses, with
    nothing installed, every package it must refuse, and updates it to a newer package signed
    with the key it trusts."""
    installed_version = os.environ["KORVASET_VERSION"]
    update = build_package(tmp_path / "update", UPDATE_VERSION, signer.pubkey)
    genuine = update.read_bytes()
    good_sig = minisig(signer.sign(genuine, f"timestamp:1\tfile:{update.name}\t"
                                            f"version:{UPDATE_VERSION}"))
    stranger = UpdateSigner(tmp_path / "other-keys")
    user_tmp = tmp_path / "user-tmp"
    user_tmp.mkdir()
    folders = iter(range(1000))
    name = f"Korvaset-{UPDATE_VERSION}-installer.deb"

    def place(name, data, signature=None, folder=None):
        """Writes a package (and its .minisig) as the shell places it: in a private folder of the
        user's, named as the shell names it."""
        folder = folder or user_tmp / f"Korvaset-{UPDATE_VERSION}-updater-{next(folders):06d}"
        folder.mkdir(mode=0o700, exist_ok=True)
        path = folder / name
        path.write_bytes(data)
        if signature is not None:
            Path(f"{path}.minisig").write_bytes(signature)
        return path

    def tiny(name="korvaset", version=UPDATE_VERSION, signed=None, depends=None, scripts=None):
        """A small real package, signed with the run's key for `signed` (the version it names)."""
        data = debian_package(tmp_path / f"tiny-{name}-{version}", name=name,
                              version=version.replace("-", "~"), depends=depends, scripts=scripts)
        comment = f"timestamp:1\tversion:{signed}" if signed else "timestamp:1"
        return data, minisig(signer.sign(data, comment))

    # The user's session is anyone's: an environment that would put other programs and another
    # temporary folder in the helper's way, as a caller other than pkexec could hand it.
    decoys = tmp_path / "decoys"
    decoys.mkdir()
    ran = tmp_path / "decoy-ran.txt"
    for program in ("apt-get", "dpkg", "dpkg-deb", "dpkg-query", "cp", "mktemp"):
        (decoys / program).write_text(f"#!/bin/sh\necho {program} >> '{ran}'\nexit 0\n")
        (decoys / program).chmod(0o755)
    hostile_env = dict(os.environ, PATH=f"{decoys}:{os.environ['PATH']}", TMPDIR=str(user_tmp),
                       LD_PRELOAD="", DEBIAN_FRONTEND="readline")

    def helper(path, *args, env=hostile_env, prefix=()):
        return run(*prefix, path, *args, check=False, env=env, cwd=tmp_path, timeout=600)

    # Unpacked but not installed, the helper has no key to trust and installs nothing.
    r = helper(str(tree / HELPER), str(place(name, genuine, good_sig)))
    assert r.returncode == 86 and "no trusted key" in r.stderr, r.stderr
    assert not installed()

    # Installed as the README says: apt, which also brings what it depends on.
    r = run(*APT, "install", "--yes", str(deb), check=False)
    (artifacts / "install.txt").write_text(r.stdout + r.stderr)
    assert r.returncode == 0, r.stdout + r.stderr
    # Only Korvaset: its libraries are on the machine already, nothing came from the network.
    assert "0 upgraded, 1 newly installed, 0 to remove" in r.stdout, r.stdout
    before = korvaset_state()
    assert before[0] == f"install ok installed {installed_version}\n"
    installed_helper = "/" + HELPER
    assert Path("/" + TRUSTED_KEY).read_bytes() == signer.pub.read_bytes()

    # The password prompt, as the installed action makes polkit show it for the shell's call:
    # the product, and the package with its version in the name.
    call = f"{installed_helper} {user_tmp}/Korvaset-{UPDATE_VERSION}-updater-AbC123/{name}"
    prompts = polkit_prompts(call, ["C", "tr_TR.UTF-8"])
    (artifacts / "polkit-prompts.txt").write_text("\n".join(prompts.values()))
    assert (f"Authentication is required to install the new version of Korvaset: {call}\n"
            in prompts["C"]), prompts["C"]
    assert (f"Korvaset'in yeni sürümünü kurmak için kimlik doğrulaması gerekiyor: {call}\n"
            in prompts["tr_TR.UTF-8"]), prompts["tr_TR.UTF-8"]

    flipped = bytearray(genuine)
    flipped[len(flipped) // 2] ^= 0x01
    comment_changed = good_sig.replace(f"version:{UPDATE_VERSION}".encode(), b"version:9.0.0")
    assert comment_changed != good_sig
    old_data, old_sig = tiny(version="0.0.9", signed="0.0.9")
    same_data, same_sig = tiny(version=installed_version, signed=installed_version)
    other_version_data, other_version_sig = tiny(version="0.3.0", signed="0.4.0")
    other_package, other_package_sig = tiny(name="korvaset-baska", signed=UPDATE_VERSION)
    # Genuine and newer, but needing what no package source has: apt-get gives up first.
    unmet_data, unmet_sig = tiny(version="0.3.0", signed="0.3.0", depends="korvaset-yok (>= 1)")
    # Genuine and newer, but the package manager stops half way: before the files are replaced
    # (the new version's preinst fails), or after (its postinst fails, the old files are gone).
    # Either way the installed version is the old one, whole, afterwards.
    stops_before, stops_before_sig = tiny(version="0.3.0", signed="0.3.0",
                                          scripts={"preinst": "#!/bin/sh\nexit 1\n"})
    stops_after, stops_after_sig = tiny(version="0.3.1", signed="0.3.1",
                                        scripts={"postinst": "#!/bin/sh\nexit 1\n"})
    # And dpkg itself ended by a signal while it sets the new version up, after which apt-get
    # refuses to do anything ("dpkg was interrupted").
    killed, killed_sig = tiny(version="0.3.2", signed="0.3.2",
                              scripts={"postinst": "#!/bin/sh\nkill -KILL $PPID\nsleep 1\n"})
    not_deb = b"Korvaset 0.2.0 release notes\n"
    fifo = user_tmp / "fifo" / name
    fifo.parent.mkdir()
    os.mkfifo(fifo)
    link = place(name, b"", None, user_tmp / "link")
    link.unlink()
    link.symlink_to(place(name, genuine, good_sig))
    Path(f"{link}.minisig").write_bytes(good_sig)
    sig_link = place(name, genuine, None, user_tmp / "sig-link")
    Path(f"{sig_link}.minisig").symlink_to(f"{place(name, genuine, good_sig)}.minisig")

    # After the call: while the password prompt is up, another program of the user's session puts
    # its own package where the shell's was, keeping the shell's signature; or turns the shell's
    # folder into a link to a folder of its own holding the same names.
    swapped_file = place(name, genuine, good_sig)
    place("evil.deb", flipped, None, swapped_file.parent).replace(swapped_file)
    swapped_folder = place(name, genuine, good_sig)
    evil_folder = user_tmp / "evil"
    place(name, flipped, good_sig, evil_folder)
    shell_folder = swapped_folder.parent
    for f in shell_folder.iterdir():
        f.unlink()
    shell_folder.rmdir()
    shell_folder.symlink_to(evil_folder)

    cases = [
        # (what, arguments, exit status, message)
        ("no argument", [], 64, "usage: korvaset-install-update /absolute/path/of/package.deb"),
        ("two packages", [str(swapped_file), str(swapped_file)], 64, "usage:"),
        ("relative path", [f"user-tmp/{name}"], 64, "not the absolute path of a .deb file"),
        ("not a .deb", [str(swapped_file) + ".txt"], 64, "not the absolute path of a .deb file"),
        ("missing file", [str(user_tmp / "yok.deb")], 66, "no such package file"),
        ("a link", [str(link)], 66, "the package is a symbolic link, not a file"),
        ("a FIFO", [str(fifo)], 66, "the package is not a regular file"),
        ("unsigned", [str(place(name, genuine))], 80, "no such signature file"),
        ("signature is a link", [str(sig_link)], 80, "the signature is a symbolic link"),
        ("not a signature", [str(place(name, genuine, b"imza\n"))], 80,
         "the signature beside the package is not minisign's"),
        ("signed by another key", [str(place(name, genuine, minisig(stranger.sign(genuine))))],
         81, "not with the key Korvaset trusts"),
        ("tampered package", [str(place(name, bytes(flipped), good_sig))], 82,
         "the package does not match its signature"),
        ("trusted comment changed", [str(place(name, genuine, comment_changed))], 82,
         "the signature's trusted comment was changed after signing"),
        ("file swapped after the call", [str(swapped_file)], 82,
         "the package does not match its signature"),
        ("folder swapped after the call", [str(swapped_folder)], 82,
         "the package does not match its signature"),
        ("not a Debian package", [str(place(name, not_deb, minisig(signer.sign(not_deb))))], 65,
         "not a Debian package"),
        ("another package", [str(place(name, other_package, other_package_sig))], 65,
         "a package of korvaset-baska, not of korvaset"),
        ("signed version differs", [str(place("Korvaset-0.3.0-installer.deb", other_version_data,
                                              other_version_sig))], 83,
         "the signature is for version 0.4.0, but the package is version 0.3.0"),
        ("named version differs", [str(place("Korvaset-9.0.0-installer.deb", genuine, good_sig))],
         88, f"the file name names version 9.0.0, but the package is version "
             f"{UPDATE_DEBIAN_VERSION}"),
        ("older version", [str(place("Korvaset-0.0.9-installer.deb", old_data, old_sig))], 84,
         f"version 0.0.9 is older than the installed {installed_version}"),
        ("equal version", [str(place(f"Korvaset-{installed_version}-installer.deb", same_data,
                                     same_sig))], 85,
         f"version {installed_version} is the one installed already"),
        ("unmet dependency", [str(place("Korvaset-0.3.0-installer.deb", unmet_data, unmet_sig))],
         100, "apt-get failed with exit status 100"),
        ("stops before replacing the files",
         [str(place("Korvaset-0.3.0-installer.deb", stops_before, stops_before_sig))], 100,
         "apt-get failed with exit status 100"),
        ("stops after replacing the files",
         [str(place("Korvaset-0.3.1-installer.deb", stops_after, stops_after_sig))], 100,
         "apt-get failed with exit status 100"),
        ("dpkg ended by a signal",
         [str(place("Korvaset-0.3.2-installer.deb", killed, killed_sig))], 100,
         "apt-get failed with exit status 100"),
    ]
    report = []
    for what, args, status, message in cases:
        r = helper(installed_helper, *args)
        report.append(f"{what}: {r.returncode} {r.stderr.strip()}")
        assert r.returncode == status, (what, r.stdout, r.stderr)
        # One line of the helper's own; only the package manager, once it runs, says more.
        said = r.stderr.strip().splitlines()
        assert said and said[-1].startswith("korvaset-install-update: "), (what, r.stderr)
        assert message in said[-1] and (len(said) == 1 or status == 100), (what, r.stderr)
        assert same_installation(korvaset_state(), before), what
        # Nothing left half done for the package manager either.
        assert run("dpkg", "--audit").stdout == "", what
        assert Path("/usr/lib/korvaset/korvaset-shell").read_bytes() == \
            (tree / "usr/lib/korvaset/korvaset-shell").read_bytes(), what
        assert helper_folders() == [], what
    # Without root's rights it refuses before it reads anything.
    r = helper(installed_helper, str(place(name, genuine, good_sig)),
               prefix=("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"))
    report.append(f"not root: {r.returncode} {r.stderr.strip()}")
    assert r.returncode == 77 and "needs root's rights" in r.stderr, r.stderr
    (artifacts / "refusals.txt").write_text("\n".join(report) + "\n")
    assert not installed("korvaset-baska")
    assert same_installation(korvaset_state(), before)

    # An earlier update that the machine's end cut short: dpkg ended while it set a newer version
    # up, and the installed one is half done. The next update heals it first, from the version
    # kept before, and keeps that version, whole, for its own way back (checked below).
    # It is the real next version (every program of the package there, old or new), whose
    # setting up dpkg did not live through.
    cut_tree = tmp_path / "cut-short"
    run("dpkg-deb", "--raw-extract", str(update), str(cut_tree))
    control = cut_tree / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: .*$", "Version: 0.3.3", control.read_text(), flags=re.M))
    (cut_tree / "DEBIAN/postinst").write_text("#!/bin/sh\nkill -KILL $PPID\nsleep 1\n")
    (cut_tree / "DEBIAN/postinst").chmod(0o755)
    cut_path = tmp_path / "cut-short.deb"
    run("dpkg-deb", "--root-owner-group", "--build", str(cut_tree), str(cut_path))
    run("dpkg", "--install", str(cut_path), check=False)
    assert korvaset_state()[0] == "install ok half-configured 0.3.3\n"

    # The genuine update installs, and what is installed is what the helper verified: once it has
    # read the package, the caller's file is swapped for another (same name and version, never
    # signed), which a helper that read the path again would install.
    genuine_path = place(name, genuine, good_sig)
    impostor, _ = tiny(signed=UPDATE_VERSION)
    impostor_path = place("impostor.deb", impostor, None, user_tmp / "impostor")
    watch = CloseWatch(genuine_path, lambda: impostor_path.replace(genuine_path))
    try:
        r = helper(installed_helper, str(genuine_path))
    finally:
        watch.close()
    (artifacts / "install-update.txt").write_text(r.stdout + r.stderr)
    assert r.returncode == 0, r.stdout + r.stderr
    assert watch.fired.is_set() and genuine_path.read_bytes() == impostor
    assert "1 upgraded, 0 newly installed, 0 to remove" in r.stdout, r.stdout
    assert korvaset_state()[0] == f"install ok installed {UPDATE_DEBIAN_VERSION}\n"
    assert Path("/usr/lib/korvaset/korvaset-shell").is_file()
    assert not Path("/usr/share/doc/korvaset/beni-oku.txt").exists()
    assert helper_folders() == []
    # Nothing of the caller's ran, and its temporary folder holds only what the test put there.
    assert not ran.exists()
    assert sorted(p.name for p in user_tmp.iterdir() if not p.name.startswith("Korvaset-")) == [
        "evil", "fifo", "impostor", "link", "sig-link"]

    # The way back, as the update guard takes it when the new version cannot start: the helper
    # kept what the update replaced in a folder of root's alone, and puts exactly that back for
    # the version named, with a password prompt of its own.
    kept = Path("/var/lib/korvaset/previous")
    assert kept.stat().st_uid == 0 and kept.stat().st_mode & 0o077 == 0
    assert sorted(p.name for p in kept.iterdir()) == ["korvaset.deb"]
    updated = korvaset_state()
    restore_cases = [
        ("no version", ["--restore"], 64, "usage: korvaset-install-update --restore VERSION"),
        ("a file instead of a version", ["--restore", str(genuine_path)], 64, "not a version"),
        ("a version and a file", ["--restore", installed_version, str(genuine_path)], 64,
         "usage: korvaset-install-update --restore VERSION"),
        ("another version than the one kept", ["--restore", "0.0.9"], 90,
         f"the kept package is version {installed_version}, not 0.0.9"),
    ]
    report = []
    for what, args, status, message in restore_cases:
        r = helper(installed_helper, *args)
        report.append(f"{what}: {r.returncode} {r.stderr.strip()}")
        said = r.stderr.strip().splitlines()
        assert r.returncode == status and len(said) == 1 and message in said[0], (what, r.stderr)
        assert korvaset_state() == updated, what
        assert helper_folders() == [], what
    r = helper(installed_helper, "--restore", installed_version,
               prefix=("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"))
    assert r.returncode == 77 and "needs root's rights" in r.stderr, r.stderr
    (artifacts / "restore-refusals.txt").write_text("\n".join(report) + "\n")

    call = f"{installed_helper} --restore {installed_version}"
    prompts = polkit_prompts(call, ["C", "tr_TR.UTF-8"], action="com.korvaset.masaustu.restore")
    (artifacts / "polkit-restore-prompts.txt").write_text("\n".join(prompts.values()))
    assert ("The Korvaset update could not be completed. Authentication is required to put the "
            f"previous version back: {call}\n" in prompts["C"]), prompts["C"]
    assert ("Korvaset güncellemesi tamamlanamadı. Önceki sürümü geri yüklemek için kimlik "
            f"doğrulaması gerekiyor: {call}\n" in prompts["tr_TR.UTF-8"]), prompts["tr_TR.UTF-8"]

    began = time.monotonic()
    r = helper(installed_helper, "--restore", installed_version)
    print(f"the root helper put {installed_version} back in {time.monotonic() - began:.1f} s")
    (artifacts / "restore.txt").write_text(r.stdout + r.stderr)
    assert r.returncode == 0, r.stdout + r.stderr
    restored = korvaset_state()
    assert same_installation(restored, before)
    for program in ("korvaset", "korvaset-shell", "korvaset-install-update",
                    "korvaset-update-guard"):
        assert (Path("/usr/lib/korvaset") / program).read_bytes() == \
            (tree / "usr/lib/korvaset" / program).read_bytes(), program
    assert helper_folders() == []
    # Asked again (a guard that ran twice): it is back already, and nothing changes.
    r = helper(installed_helper, "--restore", installed_version)
    assert r.returncode == 0 and r.stdout == "", r.stdout + r.stderr
    assert korvaset_state() == restored


def test_installed_package_updates_through_its_root_helper_starts_and_leaves_nothing_when_removed(
        machine, package, signer, procs, user, network, artifacts, tmp_path):
    deb, tree = package
    before = traces()

    # One installation for both: the updated version is the one started and removed below.
    install_then_update_through_the_root_helper(deb, tree, signer, tmp_path, artifacts)
    assert installed()
    files = run("dpkg-query", "-L", "korvaset").stdout.split("\n")
    (artifacts / "files.txt").write_text("\n".join(files))
    assert os.path.realpath("/usr/bin/korvaset") == "/usr/lib/korvaset/korvaset"
    assert Path(DESKTOP).exists()

    network.site.route(APP, "/manifest.webmanifest", Response(200, "{}"))
    network.site.page(APP, "/giris", "<!doctype html><meta charset=utf-8><title>Korvaset</title>"
                                     "<body>giriş")
    launched = []
    try:
        # The desktop entry as a menu or dock starts it: by its Exec line, found on the PATH.
        gio = Shell(procs, user, network, binary="gio", args=("launch", DESKTOP))
        assert gio.wait_exit(30) == 0, gio.output()

        def window():
            r = x(gio.env, "xdotool", "search", "--onlyvisible", "--name", "^Korvaset$",
                  check=False)
            return [int(w) for w in r.stdout.split()]
        wid = wait_until(window, timeout=60, message="no Korvaset window appeared")[0]
        pid = int(x(gio.env, "xdotool", "getwindowpid", str(wid)).stdout)
        launched.append(pid)
        assert os.readlink(f"/proc/{pid}/exe") == "/usr/lib/korvaset/korvaset-shell"
        assert network.site.wait_for(lambda q: q["host"] == APP and q["path"] == "/giris")
        x(gio.env, "import", "-window", str(wid), str(artifacts / "installed.png"), timeout=30)

        # Docks group the window with its launcher by this pair.
        wm_class = x(gio.env, "xprop", "-id", str(wid), "WM_CLASS").stdout
        m = re.fullmatch(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"\n', wm_class)
        assert m, wm_class
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(DESKTOP, encoding="utf-8")
        assert entry["Desktop Entry"]["StartupWMClass"] == m.group(2), wm_class

        x(gio.env, "wmctrl", "-i", "-c", hex(wid))
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30,
                   message="the program did not end when its window was closed")
    finally:
        for pid in launched:
            if os.path.exists(f"/proc/{pid}"):
                os.kill(pid, 9)

    r = run(*APT, "purge", "--yes", "korvaset", check=False)
    (artifacts / "remove.txt").write_text(r.stdout + r.stderr)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not installed()
    left = [f for f in files if f and os.path.lexists(f) and not os.path.isdir(f)]
    assert left == []
    assert not os.path.exists("/usr/lib/korvaset")
    assert traces() == before
    # What the program kept is the user's, in the user's folders.
    assert (user.data / IDENTIFIER).is_dir()
