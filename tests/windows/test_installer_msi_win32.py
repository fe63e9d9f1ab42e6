"""The product's MSI under Wine's msiexec: a quiet per-user install and uninstall (files,
shortcuts, registration; user data kept unless REMOVEUSERDATA=1), the update hand-off exactly as
the updater starts msiexec (/i "…" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="…")
replacing the older version and restarting the program with the shell's arguments, the wait for a
running Korvaset, and the warning when no WebView2 runtime is installed.

What Wine 8's msiexec cannot show: it has no basic UI, so /passive and /qb+ show no progress bar,
/qb+ no closing dialog, and no mode shows the package's messages (the warning about a missing
runtime, the report that Korvaset did not end); the tests check that each mode installs, what it
hands over, and the messages in the install log. /promptrestart has nothing to ask because the
package never needs a restart. Its command-line reader drops every double quote before it reads properties, so inside
LAUNCHAPPARGS a quoted argument (one with a space or a quote) falls apart; Windows Installer
keeps it (case marked xfail below)."""
import subprocess
import time

import pytest
from conftest import configured_version
from installers import (PRODUCT_KEY, clean_installation, hand_off, msi_products,
                        only_msi_product, packages, reg_values, register_runtime)
from recorder import build, recorded, variant


def msiexec(wine, *args, timeout=180):
    """msiexec's exit code (its low byte: a Unix exit status) and how long it took."""
    started = time.monotonic()
    code = wine.call("msiexec", list(args), timeout=timeout)
    return code, time.monotonic() - started


def runtime_warning(log):
    """Whether the install log holds the message that no WebView2 runtime is installed."""
    text = log.read_bytes().decode("latin-1")
    return "WebView2" in text and "https://developer.microsoft.com/microsoft-edge/webview2/" in text


def test_quiet_install_and_uninstall_keep_the_users_data(wine, product_dir, user, tmp_path):
    version = configured_version(product_dir)
    package = wine.windows_path(product_dir / f"package/Korvaset-{version}.msi")
    log = tmp_path / "install.log"
    code, took = msiexec(wine, "/i", package, "/quiet", "/l*v", wine.windows_path(log))
    print(f"MSI install {version} /quiet: {took:.1f} s")
    assert code == 0
    # No runtime is registered: the install goes on, and says where to get one (/quiet shows
    # nothing; the log keeps it).
    assert runtime_warning(log)
    assert sorted(p.name for p in user.install.iterdir()) == \
        ["korvaset-update-guard.exe", "korvaset.exe"]
    for name in ("korvaset.exe", "korvaset-update-guard.exe"):
        assert (user.install / name).read_bytes() == (product_dir / "package/msi" / name).read_bytes()
    assert user.shortcuts() == {"start menu": True, "desktop": True}
    folder = "C:\\users\\" + user.profile.name + "\\AppData\\Local\\Programs\\Korvaset\\"
    assert reg_values(wine, PRODUCT_KEY) == {"InstallDir": folder, "StartMenuShortcut": 1,
                                             "DesktopShortcut": 1, "UpdateGuard": 1}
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
    """MSIs of two versions whose program is the recorder, waiting 3 s (not 30) for a running
    Korvaset."""
    folder = tmp_path_factory.mktemp("recorder-msi")
    recorder = build(folder / "recorder.exe")
    return {v: packages(folder / v, variant(recorder, v, folder / f"korvaset-{v}.exe"), v,
                        kinds=("msi",), build_dir=build_dir, wait_seconds=3)["msi"]
            for v in ("0.1.0", "0.2.0")}


# Arguments that Wine's msiexec passes on intact: none holds a space or a double quote.
PLAIN_ARGS = ["a", "--x=1", "İç", "x/y", "e\\"]


def test_updates_replace_the_older_version_and_restart_the_program(
        wine, build_dir, display, user, recorder_packages, tmp_path):
    register_runtime(wine)

    def update(mode):
        # First installed without the desktop shortcut: the update keeps that choice. A runtime
        # is registered, so nothing is said about it.
        clean_installation(wine, user)
        register_runtime(wine)
        log = tmp_path / f"install-{mode}.log"
        assert msiexec(wine, "/i", wine.windows_path(recorder_packages["0.1.0"]), "/quiet",
                       "ADDLOCAL=Program", "/l*v", wine.windows_path(log))[0] == 0
        assert not runtime_warning(log)
        assert user.shortcuts() == {"start menu": True, "desktop": False}
        old, _ = only_msi_product(wine)

        log = tmp_path / f"{mode}.bin"
        started = time.monotonic()
        assert hand_off(wine, build_dir, ["--mode", mode, "--msi",
                                          wine.windows_path(recorder_packages["0.2.0"]),
                                          *PLAIN_ARGS],
                        {"KORVASET_RECORDER_LOG": wine.windows_path(log)}) == "started"
        while not log.exists() and time.monotonic() - started < 120:
            time.sleep(0.1)
        assert recorded(log) == PLAIN_ARGS
        print(f"MSI {mode} update with restart: {time.monotonic() - started:.1f} s")
        new, entry = only_msi_product(wine)
        assert new != old and entry["DisplayVersion"] == "0.2.0"
        assert user.shortcuts() == {"start menu": True, "desktop": False}
        assert (user.install / "korvaset.exe").read_bytes() == \
            (recorder_packages["0.2.0"].parent / "msi/korvaset.exe").read_bytes()

    # Each from a fresh install of the older version: after an update, Wine's msiexec removes
    # the older version's registration by UpgradeCode together with the new one's, so a second
    # update in a row would not find the version it replaces (Windows Installer keeps it).
    for mode in ("passive", "basicUi", "quiet"):
        update(mode)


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

    log = tmp_path / "update.log"
    code, took = msiexec(wine, "/i", wine.windows_path(recorder_packages["0.2.0"]), "/quiet",
                         "/l*v", wine.windows_path(log))
    # ERROR_INSTALL_FAILURE (1603; a Unix exit status keeps its low byte), before anything
    # was changed, and the reason in the log.
    assert code == 1603 & 0xFF
    assert took >= 3
    assert "Korvaset 3 saniye i" in log.read_bytes().decode("latin-1")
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
    assert only_msi_product(wine)[1]["DisplayVersion"] == "0.2.0"
