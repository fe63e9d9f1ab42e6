"""An update whose new version cannot start, under Wine, through the real packages: Korvaset of
the build's version is installed from its NSIS installer or MSI; the next version offered is one
the test build made broken on purpose (it ends with status 101, or crashes, each before any
window), packaged as the build packages the product, update guard included. The user accepts the
prompt; the old shell leaves the guard to start the installer and watch the new version's first
start. Then the previous version is the installed program again, runs with the arguments it had,
tells the user once that the update could not be completed, and its update check stays silent
about the broken version; a later start is offered a later version, with no notice, and a later
update keeps the program that is really in place (the previous version, whatever the installer's
records say) for the next return."""
import json
import os
import signal
import subprocess
import time

import pytest
from conftest import configured_version
from harness.updates import MANIFEST_PATH
from installers import (UNINSTALL_KEY, answer_prompt, find_window, guards_running,
                        only_msi_product, packages, programs_running, reg_values, version_block,
                        visible_titles, wait_until, windows_titled)
from standin import StandIn
from test_real_update_win32 import SHELL_ARGS, build_setting, offer, signer  # noqa: F401
from test_webview2_loader_win32 import runtimes  # noqa: F401 (a fixture)

PROMPT = "Güncelleme var"
NOTICE = "Güncelleme"
LATER_VERSION = "0.9.0"
# Long enough for a prompt that was going to come after the check had its answer.
QUIET_SECONDS = 3
# Windows FILETIME (100 ns since 1601) of the Unix epoch.
EPOCH_AS_FILETIME = 116444736000000000


def unix_time(filetime):
    return (filetime - EPOCH_AS_FILETIME) / 1e7


def press_enter(display, window):
    subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "Return"],
                   env={"DISPLAY": display.name}, capture_output=True)


@pytest.mark.parametrize("broken", ["exit", "crash"])
@pytest.mark.parametrize("kind", ["nsis", "msi"])
def test_a_next_version_that_cannot_start_is_taken_back_and_told_once(
        kind, broken, wine, procs, display, network, signer, user, build_dir, runtimes, tmp_path):
    version = configured_version(build_dir)
    next_version = build_setting(build_dir, "KORVASET_TEST_NEXT_VERSION")
    name = {"nsis": "Korvaset-{}-setup.exe", "msi": "Korvaset-{}.msi"}[kind]
    installed_package = build_dir / "package" / name.format(version)
    broken_package = packages(tmp_path / "broken", build_dir / "next" / f"broken_shell_{broken}.exe",
                              next_version, kinds=(kind,), build_dir=build_dir,
                              guard=build_dir / "korvaset-update-guard.exe")[kind]
    runtimes.install("user")
    if kind == "nsis":
        assert wine.call(installed_package, ["/S"], timeout=180) == 0
    else:
        assert wine.call("msiexec", ["/i", wine.windows_path(installed_package), "/quiet"],
                         timeout=180) == 0
    program = user.install / "korvaset.exe"
    program_path = user.program_path()
    original = program.read_bytes()
    state_file = user.update_state / "update-state.json"

    offer(network, signer, kind, next_version, broken_package)
    stand_in = StandIn(wine, tmp_path / "standin")
    starts_log = tmp_path / "broken-starts.txt"
    env = {**stand_in.env(), "https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
           "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca),
           "KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey,
           "KORVASET_TEST_BROKEN_LOG": wine.windows_path(starts_log)}
    old = wine.start(procs, program, SHELL_ARGS[kind], env=env)
    try:
        stand_in.ready()
        find_window(display, PROMPT, timeout=120)
        answer_prompt(display, PROMPT, old)
        try:
            assert old.wait(timeout=120) == 0
        except subprocess.TimeoutExpired:
            raise AssertionError("the old program did not end after the prompt was accepted; "
                                 f"on the screen: {visible_titles(display.name)}") from None

        # The broken version was installed and started once; then the previous one is the
        # installed program again and runs, from the same path, with the arguments it had.
        wait_until(lambda: starts_log.exists() and starts_log.read_text().strip(), timeout=180,
                   what="the broken version to start")
        wait_until(lambda: programs_running(wine, program_path), timeout=120,
                   what=f"the previous version to run again; on the screen: "
                        f"{visible_titles(display.name)}")
        running_again = time.time()
        [failed_start] = [int(line) for line in starts_log.read_text().split()]
        print(f"{kind}, {broken}: from the broken start to {version} running again: "
              f"{running_again - unix_time(failed_start):.2f} s (polled every 0.2 s)")
        [(_, arguments)] = programs_running(wine, program_path).items()
        assert arguments == SHELL_ARGS[kind]
        assert program.read_bytes() == original
        assert version_block(program)["ProductVersion"] == version
        if kind == "nsis":
            assert reg_values(wine, UNINSTALL_KEY)["DisplayVersion"] == version
        else:
            # Windows Installer keeps its record of the failed version (it cannot be told of a
            # downgrade); the program's own version block is what the shell reads.
            assert only_msi_product(wine)[1]["DisplayVersion"] == next_version
        wait_until(lambda: not guards_running(wine), timeout=60, what="the guard to end")
        assert not (user.update_state / "health-channel").exists()

        # Told once: the notice is up, and marked as shown as it is.
        notice = find_window(display, NOTICE, timeout=60)
        wait_until(lambda: state_file.exists() and json.loads(state_file.read_text())
                   == {"failedVersion": next_version}, what="the notice to be marked as shown")
        press_enter(display, notice)
        wait_until(lambda: not windows_titled(display, NOTICE), what="the notice to close")
        # The restored version's check: silent about the broken version.
        assert len(network.site.wait_for(
            lambda r: r["path"] == MANIFEST_PATH
            and r["headers"].get("User-Agent") == f"korvaset-updater/{version}",
            timeout=120, count=2)) == 2
        time.sleep(QUIET_SECONDS)
        assert not windows_titled(display, PROMPT)
        assert not windows_titled(display, NOTICE)
        assert len(starts_log.read_text().split()) == 1
    finally:
        for pid in programs_running(wine, program_path):
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not programs_running(wine, program_path), what="the program to end")

    # A later start: a later version is offered as usual, and nothing more is said.
    offer(network, signer, kind, LATER_VERSION, broken_package)
    again = wine.start(procs, program, [], env=env)
    try:
        find_window(display, PROMPT, timeout=120)
        assert not windows_titled(display, NOTICE)
        assert json.loads(state_file.read_text()) == {"failedVersion": next_version}
    finally:
        again.kill()
        again.wait(timeout=60)
        for pid in programs_running(wine, program_path):
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not programs_running(wine, program_path), what="the program to end")

    # That later version installed: what it keeps for a return is the program that was in place
    # and its own version.
    later = packages(tmp_path / "later", build_dir / "next/korvaset.exe", LATER_VERSION,
                     kinds=(kind,), build_dir=build_dir,
                     guard=build_dir / "korvaset-update-guard.exe")[kind]
    if kind == "nsis":
        assert wine.call(later, ["/S", "/UPDATE"], timeout=180) == 0
    else:
        assert wine.call("msiexec", ["/i", wine.windows_path(later), "/quiet"], timeout=180) == 0
    kept = user.install / "update/previous"
    assert (kept / "korvaset.exe").read_bytes() == original
    assert (kept / "version.txt").read_text().strip() == version
    # The good program of the next version, packaged as the later one.
    assert version_block(program)["ProductVersion"] == next_version
