"""The first start after an update, watched: the old shell leaves the update guard behind, the
guard starts the new version and waits for its start page. A next version built broken on
purpose (it ends with status 101, crashes, or hangs, each before any window) is put back by the
guard through the root helper's restore mode, the previous version starts again with the
arguments it had, tells the user once that the update could not be completed, and its update
check stays silent about the broken version while it offers a later one as usual.

pkexec and the root helper are played by a stand-in that does on the program's folder what the
helper does on the installed package (keep the installed version, install the next one, put the
kept one back for `--restore VERSION`); test_deb_package.py runs the real helper as root."""
import json
import os
import re
import signal
import time
from pathlib import Path

import pytest

from harness import dialogs
from harness.dialogs import a11y_tree, enable_accessibility, find_all
from harness.net import Response
from harness.shell import wait_until, x
from harness.updates import (DEB_PLATFORM, HOST, MANIFEST_PATH, UpdateSigner, build_dir,
                             debian_package, offer, requests_for, stamped_copy)

APP = "app.korvaset.test"
PROMPT = "Güncelleme var"
NOTICE = "Güncelleme"
NOTICE_TEXT = "Güncelleme tamamlanamadı. Önceki sürüm yeniden çalışıyor."
PACKAGE = "/indir/korvaset_0.2.0_amd64.deb"
LATER_PACKAGE = "/indir/korvaset_0.3.0_amd64.deb"
IDENTIFIER = "com.korvaset.masaustu"
QUIET_SECONDS = 3
# The trial a hanging version gets in this test (a test build reads it); the product's is 60 s.
HANG_DEADLINE_MS = 5000


def root_helper_standin(path, record, app, kept, next_shell):
    """pkexec and the root helper in one: `<helper> <package>` keeps the installed shell in
    `kept` with its version and installs `next_shell` in its place; `<helper> --restore V` puts
    the kept shell back when V is the version kept, and refuses anything else. Each call is
    recorded in `record`, one line of arguments."""
    path = Path(path)
    path.write_text(
        "#!/bin/sh\n"
        f"printf '%s\\n' \"$*\" >> '{record}'\n"
        "if [ \"$2\" = --restore ]; then\n"
        f"  [ -f '{kept}/version' ] && [ \"$(cat '{kept}/version')\" = \"$3\" ] || exit 85\n"
        f"  cp '{kept}/korvaset-shell' '{app}/korvaset-shell.new'\n"
        f"  mv '{app}/korvaset-shell.new' '{app}/korvaset-shell'\n"
        "  exit 0\n"
        "fi\n"
        f"mkdir -p '{kept}'\n"
        f"cp '{app}/korvaset-shell' '{kept}/korvaset-shell'\n"
        f"echo {os.environ.get('KORVASET_VERSION', '0.1.0')} > '{kept}/version'\n"
        f"cp '{next_shell}' '{app}/korvaset-shell.new'\n"
        f"mv '{app}/korvaset-shell.new' '{app}/korvaset-shell'\n")
    path.chmod(0o755)
    return path


def serve_app(network):
    network.site.route(APP, "/manifest.webmanifest", Response(200, "{}"))
    network.site.page(APP, "/giris", "<!doctype html><meta charset=utf-8><body>giriş")


def process_start(pid):
    """When the process started, in seconds since the machine booted (the kernel's ticks)."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    return ticks / os.sysconf("SC_CLK_TCK")


def windows_named(env, name):
    """(window, pid) of the visible windows called `name`."""
    found = []
    r = x(env, "xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$", check=False)
    for wid in r.stdout.split():
        pid = x(env, "xdotool", "getwindowpid", wid, check=False).stdout.strip()
        if pid.isdigit():
            found.append((int(wid), int(pid)))
    return found


def end_process(env, pid):
    for wid, owner in windows_named(env, "Korvaset"):
        if owner == pid:
            x(env, "wmctrl", "-i", "-c", hex(wid), check=False)
    try:
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)
    except AssertionError:
        os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("broken", ["exit", "crash", "hang"])
def test_a_next_version_that_cannot_start_is_put_back_and_told_once(
        network, user, start_shell, tmp_path, broken):
    serve_app(network)
    signer = UpdateSigner(tmp_path / "keys")
    temp = tmp_path / "tmp"
    temp.mkdir()
    app = stamped_copy(tmp_path / "app")
    original = (app.parent / "korvaset-shell").read_bytes()
    record = tmp_path / "helper-calls.txt"
    helper = root_helper_standin(tmp_path / "pkexec", record, app.parent, tmp_path / "kept",
                                 build_dir() / f"broken_shell_{broken}")
    package = debian_package(tmp_path / "deb")
    offer(network.site, "0.2.0", PACKAGE, signer.sign(package), package, platform=DEB_PLATFORM)
    env = {"KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey, "TMPDIR": str(temp),
           "KORVASET_TEST_PKEXEC": str(helper),
           "KORVASET_TEST_HEALTH_DEADLINE_MS": str(HANG_DEADLINE_MS)}
    enable_accessibility(user)
    data_home = Path(user.env["XDG_DATA_HOME"])
    state_file = data_home / f"{IDENTIFIER}-update" / "update-state.json"

    shell = start_shell(binary=str(app), args=("a", "c d"), extra_env=env)
    shell.wait_window()
    dialogs.press(shell, shell.wait_window(PROMPT, timeout=60), "Return")
    assert shell.wait_exit(60) == 0, shell.output()
    started = []
    try:
        # The previous version runs again, from the program's own path, with the arguments the
        # user had, and its window shows.
        def restored_window():
            found = [(w, p) for w, p in windows_named(shell.env, "Korvaset") if p != shell.pid]
            started.extend(p for _, p in found if p not in started)
            return found
        found = wait_until(restored_window, timeout=90,
                           message="the previous version did not come back")
        window_seen = time.clock_gettime(time.CLOCK_BOOTTIME)
        _, pid = found[0]
        assert (app.parent / "korvaset-shell").read_bytes() == original
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[:-1]
        assert cmdline == [str(app).encode(), b"a", b"c d"]
        assert os.readlink(f"/proc/{pid}/exe") == str(app.parent / "korvaset-shell")

        # The helper was asked twice: to install, then to restore exactly the version it kept.
        calls = record.read_text().splitlines()
        assert len(calls) == 2, calls
        assert calls[0].startswith(str(app.parent / "korvaset-install-update") + " /")
        assert calls[1] == f"{app.parent / 'korvaset-install-update'} --restore 0.1.0"

        failed_start = int(Path(f"{app.parent}/korvaset-shell.started").read_text().split()[0])
        back = process_start(pid) - failed_start / 1e9
        print(f"{broken}: the previous version ran again {back:.2f} s after the failed start; "
              f"its window was seen {window_seen - failed_start / 1e9:.2f} s after it")

        # One notice, in the look of the other message boxes, with the exact text.
        notices = wait_until(lambda: [w for w, p in windows_named(shell.env, NOTICE) if p == pid],
                             timeout=60, message="no notice")
        def notice_labels():
            tree = find_all(a11y_tree(shell.env, pid), name=NOTICE)
            return [n["name"] for n in find_all(tree, role="label")] or None
        assert NOTICE_TEXT in wait_until(notice_labels, message="the notice is not in the tree")
        # Owed no more once shown; the failed version stays remembered.
        assert json.loads(state_file.read_text()) == {"failedVersion": "0.2.0"}

        # Its own check asks again and keeps quiet about the version that failed here.
        asked = len(requests_for(network.site, MANIFEST_PATH))
        wait_until(lambda: len(requests_for(network.site, MANIFEST_PATH)) > 1,
                   message="the restored version did not check")
        time.sleep(QUIET_SECONDS)
        assert [w for w, p in windows_named(shell.env, PROMPT) if p == pid] == []
        assert [w for w, p in windows_named(shell.env, NOTICE) if p == pid] == notices
        assert len(requests_for(network.site, PACKAGE)) == 1
        assert asked >= 1
        # The guard is gone, and its copy with it.
        wait_until(lambda: not list(temp.glob("korvaset-update-guard-*")),
                   message="the guard's copy stayed behind")
    finally:
        for pid in started:
            end_process(shell.env, pid)

    # The next start says nothing more about it, and a later version is offered as usual.
    later = debian_package(tmp_path / "deb-later", version="0.3.0")
    offer(network.site, "0.3.0", LATER_PACKAGE, signer.sign(later, "version:0.3.0"), later,
          platform=DEB_PLATFORM)
    again = start_shell(binary=str(app), extra_env=env)
    again.wait_window()
    prompt = again.wait_window(PROMPT, timeout=60)
    def prompt_labels():
        tree = find_all(a11y_tree(again.env, again.pid), name=PROMPT)
        return [n["name"] for n in find_all(tree, role="label")] or None
    assert any("(0.3.0)." in label for label in wait_until(prompt_labels))
    assert again.windows(f"^{NOTICE}$") == []
    dialogs.press(again, prompt, "Escape")
