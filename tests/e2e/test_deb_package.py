"""The Debian package as a user gets it: made from this build's programs by the packaging step,
checked by lintian, desktop-file-validate and appstreamcli, installed for real with apt through the
package's own update helper, started from its desktop entry on the harness desktop, and removed
again without a trace outside the user's data.

Installing needs root (CI runs as root on a throwaway machine). The package is the test build's,
so the program talks to the loopback servers like every other end-to-end test; the packaging is
the same as `make deb`'s. An installed package is machine-wide, so runs of this test on one
machine take turns."""
import configparser
import fcntl
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from harness.net import Response
from harness.shell import BIN, Shell, wait_until, x
from harness.updates import debian_package

SOURCE = Path(__file__).resolve().parents[2]
IDENTIFIER = "com.korvaset.masaustu"
DESKTOP = f"/usr/share/applications/{IDENTIFIER}.desktop"
HELPER = "usr/lib/korvaset/korvaset-install-update"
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


@pytest.fixture
def package(tmp_path):
    """The package built from this build's programs, and its contents unpacked beside it."""
    build = Path(BIN).parent
    r = run(sys.executable, str(SOURCE / "packaging/linux/build_deb.py"),
            "--launcher", str(build / "korvaset"), "--shell", str(build / "korvaset-shell"),
            "--version", os.environ["KORVASET_VERSION"], "--out-dir", str(tmp_path / "out"))
    deb = Path(r.stdout.strip())
    tree = tmp_path / "tree"
    run("dpkg-deb", "-x", str(deb), str(tree))
    return deb, tree


def test_package_passes_the_validators_and_holds_what_a_desktop_needs(package, artifacts):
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
    shell = tree / "usr/lib/korvaset/korvaset-shell"
    stamp = run(sys.executable, str(SOURCE / "tools/stamp_installer_kind.py"), str(shell), "--show")
    assert stamp.stdout.strip() == "deb"
    # Stripped: no debug sections ship.
    assert ".debug_info" not in run("readelf", "-S", str(shell)).stdout


def test_helper_installs_only_a_korvaset_package_given_by_its_absolute_path(machine, package,
                                                                           tmp_path):
    deb, tree = package
    helper = str(tree / HELPER)
    temp = tmp_path / "helper-tmp"
    temp.mkdir()
    env = dict(os.environ, TMPDIR=str(temp))
    other = tmp_path / "korvaset-baska_0.2.0_all.deb"
    other.write_bytes(debian_package(tmp_path / "other", name="korvaset-baska"))
    link = tmp_path / "link.deb"
    link.symlink_to(deb)
    cases = [
        ("relative path", ["out/" + deb.name], 64),
        ("no .deb", [str(deb) + ".txt"], 64),
        ("two packages", [str(deb), str(deb)], 64),
        ("another package", [str(other)], 65),
        ("a link", [str(link)], 66),
        ("missing file", [str(tmp_path / "yok.deb")], 66),
    ]
    for name, args, code in cases:
        r = run(helper, *args, check=False, env=env, cwd=tmp_path)
        assert r.returncode == code, (name, r.stdout, r.stderr)
    assert not installed() and not installed("korvaset-baska")
    assert list(temp.iterdir()) == []


def test_installed_package_starts_from_its_menu_entry_and_leaves_nothing_when_removed(
        machine, package, procs, user, network, artifacts, tmp_path):
    deb, tree = package
    before = traces()

    # Installed the way an update is: the package's own helper, which runs apt-get.
    temp = tmp_path / "helper-tmp"
    temp.mkdir()
    r = run(str(tree / HELPER), str(deb), check=False, env=dict(os.environ, TMPDIR=str(temp)))
    (artifacts / "install.txt").write_text(r.stdout + r.stderr)
    assert r.returncode == 0, r.stdout + r.stderr
    # Only Korvaset: its libraries are on the machine already, nothing came from the network.
    assert "0 upgraded, 1 newly installed, 0 to remove" in r.stdout, r.stdout
    assert installed()
    assert list(temp.iterdir()) == []  # the helper's private copy is gone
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
