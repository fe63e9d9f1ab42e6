"""The product's NSIS installer under Wine: a silent per-user install and uninstall (files,
shortcuts, the Uninstall entry, the version block; user data kept unless asked), the update
hand-off exactly as the updater starts it (/P, /S or no mode switch, /UPDATE, /R, /ARGS with the
shell's quoting) restarting the program with the shell's arguments in the existing folder, the
wait for a running Korvaset, and the message when no WebView2 runtime is installed.

The argument and restart checks install a recorder as the program (it writes the arguments it
was started with); the others install the product's own program."""
import subprocess
import time

import pytest
from conftest import configured_version, numeric_version
from installers import (INSTALLER_TITLE, ROOT, UNINSTALL_KEY, find_window, hand_off, packages,
                        press, reg_values, register_runtime, version_block, wait_until,
                        windows_titled)
from recorder import build, recorded, variant

@pytest.fixture(scope="module")
def recorder_packages(build_dir, tmp_path_factory):
    """Installers of three versions whose program is the recorder, waiting 3 s (not 30) for a
    running Korvaset."""
    folder = tmp_path_factory.mktemp("recorder-packages")
    recorder = build(folder / "recorder.exe")
    return {v: packages(folder / v, variant(recorder, v, folder / f"korvaset-{v}.exe"), v,
                        kinds=("nsis",), wait_seconds=3)["nsis"]
            for v in ("0.1.0", "0.2.0", "0.3.0")}


def wait_for_uninstall(user):
    """The uninstaller copies itself to the temporary folder and returns at once; the copy does
    the work."""
    wait_until(lambda: not (user.install / "korvaset.exe").exists()
               and not (user.install / "uninstall.exe").exists(), what="the uninstall")


def timed(what, run):
    started = time.monotonic()
    result = run()
    print(f"{what}: {time.monotonic() - started:.1f} s")
    return result


def test_silent_install_and_uninstall_keep_the_users_data(wine, product_dir, user):
    version = configured_version(product_dir)
    setup = product_dir / f"package/Korvaset-{version}-setup.exe"
    installer_block = version_block(setup)
    assert installer_block["ProductVersion"] == installer_block["FileVersion"] == version
    assert installer_block["FileDescription"] == "Korvaset Kurulumu"
    assert installer_block["CompanyName"] == "korvaset"
    assert installer_block["numeric"] == numeric_version(version)

    assert timed(f"NSIS install {version} /S", lambda: wine.call(setup, ["/S"], timeout=180)) == 0
    assert sorted(p.name for p in user.install.iterdir()) == \
        ["korvaset-update-guard.exe", "korvaset.exe", "uninstall.exe"]
    assert (user.install / "korvaset-update-guard.exe").read_bytes() == \
        (product_dir / "package/korvaset-update-guard.exe").read_bytes()
    # What it installs is the program stamped `nsis`, byte for byte.
    assert (user.install / "korvaset.exe").read_bytes() == \
        (product_dir / "package/korvaset.exe").read_bytes()
    assert user.shortcuts() == {"start menu": True, "desktop": True}
    entry = reg_values(wine, UNINSTALL_KEY)
    folder = "C:\\users\\" + user.profile.name + "\\AppData\\Local\\Programs\\Korvaset"
    assert {k: entry[k] for k in ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                  "InstallLocation", "UninstallString", "QuietUninstallString",
                                  "NoModify", "NoRepair")} == {
        "DisplayName": "Korvaset", "DisplayVersion": version, "Publisher": "korvaset",
        "DisplayIcon": folder + "\\korvaset.exe,0", "InstallLocation": folder,
        "UninstallString": f'"{folder}\\uninstall.exe"',
        "QuietUninstallString": f'"{folder}\\uninstall.exe" /S', "NoModify": 1, "NoRepair": 1}
    size_kb = sum(p.stat().st_size for p in user.install.iterdir()) // 1024
    assert abs(entry["EstimatedSize"] - size_kb) <= 2
    assert version_block(user.install / "uninstall.exe")["ProductVersion"] == version

    cookie = user.data / "EBWebView/Default/Network/Cookies"
    cookie.parent.mkdir(parents=True)
    cookie.write_bytes(b"oturum")
    assert timed("NSIS uninstall /S", lambda: wine.call(user.install / "uninstall.exe", ["/S"])) == 0
    wait_for_uninstall(user)
    wait_until(lambda: reg_values(wine, UNINSTALL_KEY) is None, what="the Uninstall entry to go")
    assert not user.install.exists()
    assert user.shortcuts() == {"start menu": False, "desktop": False}
    assert cookie.read_bytes() == b"oturum"

    # Only when asked does an uninstall take the web view data too.
    assert wine.call(setup, ["/S"], timeout=180) == 0
    assert wine.call(user.install / "uninstall.exe", ["/S", "/REMOVEDATA"]) == 0
    wait_for_uninstall(user)
    wait_until(lambda: not user.data.exists(), what="the user data to go")


# Each argument the way a shell could have been started: spaces, slashes (which the updater
# quotes so the installer never takes them for its switches), quotes, trailing backslashes,
# an empty argument, non-ASCII text and look-alikes of the installer's own switches.
SHELL_ARGS = ["a", "c d", "x/y", "İç", 'q"x', "e\\", "", "/S x", 'a" /S b', "--ad=x y",
              "C:\\Program Files\\", "/UPDATE", "/ARGS"]


def test_updates_restart_the_program_with_the_shells_arguments(
        wine, build_dir, display, user, recorder_packages, tmp_path):
    register_runtime(wine)
    # Installed first in a folder of the user's own choosing, with no desktop shortcut. (NSIS
    # takes /D= unquoted only, and wine quotes an argument with a space: hence none here.)
    custom = "C:\\users\\" + user.profile.name + "\\Özel\\Korvaset"
    assert wine.call(recorder_packages["0.1.0"], ["/S", "/D=" + custom]) == 0
    installed = user.profile / "Özel/Korvaset/korvaset.exe"
    assert installed.exists() and not user.install.exists()
    (user.desktop / "Korvaset.lnk").unlink()

    def update(version, mode, args):
        """The updater's hand-off in `mode`; returns whether the installer showed a window."""
        log = tmp_path / f"{version}-{mode}.bin"
        started = time.monotonic()
        assert hand_off(wine, build_dir, ["--mode", mode,
                                          wine.windows_path(recorder_packages[version]), *args],
                        {"KORVASET_RECORDER_LOG": wine.windows_path(log)}) == "started"
        seen = False
        while not log.exists() and time.monotonic() - started < 120:
            titled = windows_titled(display, INSTALLER_TITLE)
            seen = seen or bool(titled)
            if mode == "basicUi" and titled:
                # Its own UI: no /R, so Return on the finish page ("Bitir", with the start box
                # ticked) starts the program; the update skips every page before the progress.
                press(display, titled[0], "Return")
                time.sleep(0.5)
            time.sleep(0.1)
        assert recorded(log) == args
        print(f"NSIS {mode} update to {version} with restart: "
              f"{time.monotonic() - started:.1f} s")
        entry = reg_values(wine, UNINSTALL_KEY)
        assert entry["DisplayVersion"] == version and entry["InstallLocation"] == custom
        assert user.shortcuts() == {"start menu": True, "desktop": False}
        assert not user.install.exists()
        return seen

    # Passive shows its progress (a shell argument "/S x" does not silence it), but it may come
    # and go between two looks at the screen, so only quiet's "nothing at all" is asserted.
    update("0.2.0", "passive", SHELL_ARGS)
    assert not update("0.3.0", "quiet", SHELL_ARGS)
    assert update("0.3.0", "basicUi", ["c d", "x/y"])


def test_an_update_waits_for_the_running_program_and_replaces_nothing_if_it_stays(
        wine, procs, display, user, recorder_packages, tmp_path):
    register_runtime(wine)
    assert wine.call(recorder_packages["0.1.0"], ["/S"]) == 0
    installed = user.install / "korvaset.exe"
    old = installed.read_bytes()
    # The program runs (and stays, as an open Korvaset does) once it has written its log.
    shell = wine.start(procs, installed, ["açık"],
                       env={"KORVASET_RECORDER_LINGER": "1",
                            "KORVASET_RECORDER_LOG": wine.windows_path(tmp_path / "open.bin")})
    assert recorded(tmp_path / "open.bin") == ["açık"]

    # It never ends: the silent update gives up after the wait (3 s in these packages) with exit
    # code 2, the passive one says so first; nothing is replaced.
    started = time.monotonic()
    assert wine.call(recorder_packages["0.2.0"], ["/S", "/UPDATE"], timeout=60) == 2
    assert time.monotonic() - started >= 3
    passive = subprocess.Popen(["wine", str(recorder_packages["0.2.0"]), "/P", "/UPDATE"],
                               env=wine.env)
    progress = find_window(display, INSTALLER_TITLE)
    message = []
    # Once the wait is over, a second window of that title: the message.
    wait_until(lambda: message.extend(w for w in windows_titled(display, INSTALLER_TITLE)
                                      if w != progress) or message,
               what="the message about the running program")
    press(display, message[0], "Return")
    assert passive.wait(timeout=30) == 2
    assert installed.read_bytes() == old
    assert reg_values(wine, UNINSTALL_KEY)["DisplayVersion"] == "0.1.0"

    # It ends while the update waits: the update goes ahead as soon as it has.
    update = subprocess.Popen(["wine", str(recorder_packages["0.2.0"]), "/S", "/UPDATE"],
                              env=wine.env)
    time.sleep(1.5)
    assert update.poll() is None
    shell.terminate()
    assert update.wait(timeout=60) == 0
    assert installed.read_bytes() != old
    assert reg_values(wine, UNINSTALL_KEY)["DisplayVersion"] == "0.2.0"


def test_without_a_runtime_the_installer_says_where_to_get_it(wine, procs, display, user,
                                                              product_dir, browser):
    version = configured_version(product_dir)
    installer = wine.start(procs, product_dir / f"package/Korvaset-{version}-setup.exe",
                           env={"KORVASET_RECORDER_LOG": wine.windows_path(browser)})
    # The question comes before the first page; its default answer opens the download page.
    press(display, find_window(display, INSTALLER_TITLE), "Return")
    header = (ROOT / "src/webview_env/runtime.hpp").read_text()
    assert recorded(browser)[0] in header
    assert recorded(browser) == ["https://developer.microsoft.com/microsoft-edge/webview2/"]
    # Then the installer goes on to its first page.
    wait_until(lambda: len(windows_titled(display, INSTALLER_TITLE)) == 1, what="the welcome page")
    assert installer.poll() is None
