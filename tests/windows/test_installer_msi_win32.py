"""The product's MSI under Wine's msiexec: a quiet per-user install and uninstall (files,
shortcuts, registration; user data kept unless REMOVEUSERDATA=1), the update hand-off exactly as
the updater starts msiexec (/i "…" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="…")
replacing the older version and restarting the program with the shell's arguments, and the wait
for a running Korvaset.

What Wine 8's msiexec cannot show: it has no basic UI, so /passive and /qb+ show no progress bar
and /qb+ no closing dialog (nothing is shown in any mode; the tests check that each mode installs
and what it hands over), and /promptrestart has nothing to ask because the package never needs a
restart. Its command-line reader drops every double quote before it reads properties, so inside
LAUNCHAPPARGS a quoted argument (one with a space or a quote) falls apart; Windows Installer
keeps it (case marked xfail below)."""
import shutil
import subprocess
import time

import pytest
from conftest import configured_version
from installers import (PRODUCT_KEY, User, hand_off, msi_products, packages, reg_delete,
                        reg_values, register_runtime, unregister_runtime)
from recorder import build, recorded, variant


@pytest.fixture
def user(wine):
    """The Wine user with no Korvaset installed, before and after."""
    u = User(wine)

    def clean():
        for code in msi_products(wine):
            wine.call("msiexec", ["/x", code, "/quiet"], timeout=180)
        assert msi_products(wine) == {}
        for folder in (u.install, u.data):
            shutil.rmtree(folder, ignore_errors=True)
        reg_delete(wine, PRODUCT_KEY)
        unregister_runtime(wine)
    clean()
    yield u
    clean()


def msiexec(wine, *args, timeout=180):
    """msiexec's exit code (its low byte: a Unix exit status) and how long it took."""
    started = time.monotonic()
    code = wine.call("msiexec", list(args), timeout=timeout)
    return code, time.monotonic() - started


def test_quiet_install_and_uninstall_keep_the_users_data(wine, product_dir, user):
    version = configured_version(product_dir)
    package = wine.windows_path(product_dir / f"package/Korvaset-{version}.msi")
    code, took = msiexec(wine, "/i", package, "/quiet")
    print(f"MSI install {version} /quiet: {took:.1f} s")
    assert code == 0
    assert sorted(p.name for p in user.install.iterdir()) == ["korvaset.exe"]
    assert (user.install / "korvaset.exe").read_bytes() == \
        (product_dir / "package/msi/korvaset.exe").read_bytes()
    assert user.shortcuts() == {"start menu": True, "desktop": True}
    folder = "C:\\users\\" + user.profile.name + "\\AppData\\Local\\Programs\\Korvaset\\"
    assert reg_values(wine, PRODUCT_KEY) == {"InstallDir": folder, "StartMenuShortcut": 1,
                                             "DesktopShortcut": 1}
    [entry] = msi_products(wine).values()
    assert (entry["DisplayName"], entry["DisplayVersion"], entry["Publisher"]) == \
        ("Korvaset", version.split("-")[0].split("+")[0], "korvaset")

    cookie = user.data / "EBWebView/Default/Network/Cookies"
    cookie.parent.mkdir(parents=True)
    cookie.write_bytes(b"oturum")
    code, took = msiexec(wine, "/x", package, "/quiet")
    print(f"MSI uninstall /quiet: {took:.1f} s")
    assert code == 0
    assert msi_products(wine) == {}
    assert not user.install.exists()
    assert user.shortcuts() == {"start menu": False, "desktop": False}
    assert reg_values(wine, PRODUCT_KEY) is None
    assert cookie.read_bytes() == b"oturum"

    assert msiexec(wine, "/i", package, "/quiet")[0] == 0
    assert msiexec(wine, "/x", package, "/quiet", "REMOVEUSERDATA=1")[0] == 0
    assert not user.data.exists() and not user.install.exists()


@pytest.fixture(scope="module")
def recorder_packages(build_dir, tmp_path_factory):
    """MSIs of four versions whose program is the recorder, waiting 3 s (not 30) for a running
    Korvaset."""
    folder = tmp_path_factory.mktemp("recorder-msi")
    recorder = build(folder / "recorder.exe")
    return {v: packages(folder / v, variant(recorder, v, folder / f"korvaset-{v}.exe"), v,
                        kinds=("msi",), build_dir=build_dir, wait_seconds=3)["msi"]
            for v in ("0.1.0", "0.2.0", "0.3.0", "0.4.0")}


# Arguments that Wine's msiexec passes on intact: none holds a space or a double quote.
PLAIN_ARGS = ["a", "--x=1", "İç", "x/y", "e\\"]


def test_updates_replace_the_older_version_and_restart_the_program(
        wine, build_dir, display, user, recorder_packages, tmp_path):
    register_runtime(wine)
    # First installed without the desktop shortcut: every update keeps that choice.
    assert msiexec(wine, "/i", wine.windows_path(recorder_packages["0.1.0"]), "/quiet",
                   "ADDLOCAL=Program")[0] == 0
    assert user.shortcuts() == {"start menu": True, "desktop": False}

    def update(version, mode):
        [old] = msi_products(wine)
        log = tmp_path / f"{version}.bin"
        started = time.monotonic()
        assert hand_off(wine, build_dir, ["--mode", mode, "--msi",
                                          wine.windows_path(recorder_packages[version]),
                                          *PLAIN_ARGS],
                        {"KORVASET_RECORDER_LOG": wine.windows_path(log)}) == "started"
        while not log.exists() and time.monotonic() - started < 120:
            time.sleep(0.1)
        assert recorded(log) == PLAIN_ARGS
        print(f"MSI {mode} update to {version} with restart: "
              f"{time.monotonic() - started:.1f} s")
        [(new, entry)] = msi_products(wine).items()
        assert new != old and entry["DisplayVersion"] == version
        assert user.shortcuts() == {"start menu": True, "desktop": False}
        assert (user.install / "korvaset.exe").exists()

    update("0.2.0", "passive")
    update("0.3.0", "basicUi")
    update("0.4.0", "quiet")


@pytest.mark.xfail(strict=True, reason="Wine's msiexec drops the quotes inside LAUNCHAPPARGS")
def test_quoted_arguments_survive_the_msi_restart(wine, build_dir, user, recorder_packages,
                                                  tmp_path):
    register_runtime(wine)
    log = tmp_path / "args.bin"
    assert hand_off(wine, build_dir, ["--msi", wine.windows_path(recorder_packages["0.2.0"]),
                                      "c d", 'q"x', "--ad=x y"],
                    {"KORVASET_RECORDER_LOG": wine.windows_path(log)}) == "started"
    assert recorded(log) == ["c d", 'q"x', "--ad=x y"]


def test_an_update_waits_for_the_running_program_and_changes_nothing_if_it_stays(
        wine, procs, user, recorder_packages, tmp_path):
    assert msiexec(wine, "/i", wine.windows_path(recorder_packages["0.1.0"]), "/quiet")[0] == 0
    installed = user.install / "korvaset.exe"
    old = installed.read_bytes()
    # The program runs (and stays, as an open Korvaset does) once it has written its log.
    shell = wine.start(procs, installed, ["açık"],
                       env={"KORVASET_RECORDER_LINGER": "1",
                            "KORVASET_RECORDER_LOG": wine.windows_path(tmp_path / "open.bin")})
    assert recorded(tmp_path / "open.bin") == ["açık"]

    code, took = msiexec(wine, "/i", wine.windows_path(recorder_packages["0.2.0"]), "/quiet")
    # ERROR_INSTALL_FAILURE (1603; a Unix exit status keeps its low byte), before anything
    # was changed.
    assert code == 1603 & 0xFF
    assert took >= 3
    assert installed.read_bytes() == old
    assert [e["DisplayVersion"] for e in msi_products(wine).values()] == ["0.1.0"]

    update = subprocess.Popen(["wine", "msiexec", "/i",
                               wine.windows_path(recorder_packages["0.2.0"]), "/quiet"],
                              env=wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    assert update.poll() is None
    shell.terminate()
    assert update.wait(timeout=120) == 0
    assert installed.read_bytes() != old
    assert [e["DisplayVersion"] for e in msi_products(wine).values()] == ["0.2.0"]
