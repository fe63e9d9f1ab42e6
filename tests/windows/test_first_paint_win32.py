"""The Windows program's first page on the screen, as the update guard hears of it: with
KORVASET_UPDATE_HEALTH naming a file ("path:<Windows path>", where the guard names its pipe),
the program writes "started <pid>" as it starts and "painted" once the first top-level navigation
of its window has ended, with the page or with the runtime's error page, and a short grace after
it. The update check waits for that moment. The stand-in runtime ends each navigation by itself,
or holds them all (navigation-held) for the test to end."""
import re
import shutil
import time

import pytest

from harness.net import Response
from harness.updates import HOST, MANIFEST_PATH
from installers import User
from test_webview_win32 import close, run  # noqa: F401  (run is a fixture)

OPERATION_CANCELED = 14
SERVER_UNREACHABLE = 6


def start(run, wine, network, tmp_path, channel_in_environment=True, **standin_options):
    """The program with the health file and the update server (which offers nothing), on its
    start page; returns the stand-in and the health file. The channel is named in the
    environment, or else in the file the guard leaves for a program started without it."""
    network.site.route(HOST, MANIFEST_PATH, Response(204))
    health = tmp_path / "health"
    health.write_bytes(b"")
    channel = "path:" + wine.windows_path(health)
    env = {"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
           "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca)}
    if channel_in_environment:
        env["KORVASET_UPDATE_HEALTH"] = channel
    else:
        channel_file(wine).parent.mkdir(parents=True, exist_ok=True)
        channel_file(wine).write_text(channel + "\n")
    si = run(env=env, **standin_options)
    si.ready()
    return si, health


def channel_file(wine):
    return User(wine).update_state / "health-channel"


def heard(health):
    """The messages on the channel, one a line, as the guard reads them."""
    return health.read_bytes().decode("ascii").splitlines()


def wait_heard(health, message, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if message in heard(health):
            return
        time.sleep(0.1)
    raise AssertionError(f"{message!r} never came; heard {heard(health)}")


def check_asked(network):
    asked = network.site.wait_for(lambda r: r["host"] == HOST and r["path"] == MANIFEST_PATH)
    assert asked, "the update check never asked"
    return asked[0]


def completions(si):
    return [r for r in si.records() if r.get("event") == "NavigationCompleted"]


def started_by(si):
    (env,) = si.calls_of("CreateCoreWebView2EnvironmentWithOptions")
    return f"started {env['process']}"


# How the start page's navigation ends: the runtime loads the page the program serves, or (held,
# then ended by the test) fails and shows its error page, which counts as the page shown.
@pytest.mark.parametrize("faults, ending", [
    ((), None),
    (("navigation-held",), {"success": False, "status": SERVER_UNREACHABLE}),
], ids=["loaded", "failed"])
def test_the_first_page_is_reported_painted_and_the_update_check_comes_after_it(
        run, wine, display, network, tmp_path, faults, ending):
    si, health = start(run, wine, network, tmp_path, faults=faults)
    if ending:
        si.do("navigation_completed", **ending)
    wait_heard(health, "painted")
    assert heard(health) == [started_by(si), "painted"]
    assert re.fullmatch(r"started [1-9]\d*", heard(health)[0])
    (completed,) = completions(si)
    assert completed["success"] is (ending is None)
    # The check asked only once the start page's navigation had ended.
    assert check_asked(network)["time"] * 1000 >= completed["t"]

    close(wine, display)
    assert si.proc.wait(timeout=30) == 0
    names = [r.get("call") for r in si.records()]
    # The watch on top-level loads is taken back before the web view goes.
    assert names.count("remove_NavigationCompleted") == 1
    assert names.index("remove_NavigationCompleted") < names.index("Close")
    assert si.exit_record()["alive"] == {}


def test_nothing_is_painted_until_a_navigation_ends_other_than_cancelled(
        run, wine, network, tmp_path):
    si, health = start(run, wine, network, tmp_path, faults=("navigation-held",))
    # A cancelled navigation leaves the window as it was. The check does not wait for the page
    # for ever: once it has asked, the program had seconds to say "painted".
    si.do("navigation_completed", success=False, status=OPERATION_CANCELED)
    check_asked(network)
    assert heard(health) == [started_by(si)]

    si.do("navigation_completed", success=True)
    wait_heard(health, "painted")
    assert heard(health) == [started_by(si), "painted"]


# Windows Installer starts the program from its own service, without the environment of the
# msiexec the guard started; the guard then also names its channel in the user's data. The first
# start takes that file away as it reports, so no later start reports to a guard of the past.
def test_a_start_without_the_guards_environment_reports_on_the_channel_named_in_its_file(
        run, wine, display, network, tmp_path):
    try:
        si, health = start(run, wine, network, tmp_path, channel_in_environment=False)
        wait_heard(health, "painted")
        assert heard(health) == [started_by(si), "painted"]
        assert not channel_file(wine).exists()
        close(wine, display)
        assert si.proc.wait(timeout=30) == 0
    finally:
        shutil.rmtree(channel_file(wine).parent, ignore_errors=True)
