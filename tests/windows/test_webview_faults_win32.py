"""Runtime faults the stand-in can simulate, and what each one leaves the user with: a web view
that cannot be created ends the start like any window that cannot be created (stderr "Failed to
setup app: …", exit code 101, no window, no update check); a browser process that ends is
replaced by a new web view on the start page, until it keeps ending. (A renderer that ends is
reloaded in the same web view: test_content_recovery_win32.py.)"""
import subprocess

import pytest

from standin import LOCAL
from test_webview_win32 import run  # noqa: F401  (the fixture)


def visible_windows(display, title="Korvaset"):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env={"DISPLAY": display.name}, capture_output=True, text=True)
    return found.stdout.split()


@pytest.mark.parametrize("fault, error", [
    ("environment-sync", "failed to create the web view environment: "),
    ("environment", "failed to create the web view environment: "),
    ("controller", "failed to create the web view: "),
    ("script", "a page script cannot be registered: "),
])
def test_a_web_view_that_cannot_be_created_ends_the_start(run, network, display, fault, error):
    # Any update request would go through the harness's proxy to its loopback server.
    si = run(faults=(fault,), env={"https_proxy": network.proxy_url,
                                   "http_proxy": network.proxy_url})
    assert si.proc.wait(timeout=60) == 101
    assert f"Failed to setup app: {error}" in si.proc.stderr.read().decode()
    assert visible_windows(display) == []
    assert network.connects == []
    # What was made before the fault was released again.
    assert si.exit_record()["alive"] == {}


def documents(si):
    return [r for r in si.records() if r.get("event") == "NavigationStarting" and "document" in r]


def test_a_new_web_view_takes_over_when_the_browser_process_ends(run):
    si = run()
    si.ready()
    # A renderer that ends is reloaded in the web view it had; the web view stays.
    si.do("process_failed", kind=1)
    si.wait_for(lambda r: r.get("call") == "Reload", what="the reload")
    assert len(si.calls_of("CreateCoreWebView2EnvironmentWithOptions")) == 1

    for ended in range(1, 4):
        before = len(documents(si))
        si.do("process_failed", kind=0)
        si.wait_for(lambda r: len(documents(si)) > before, what=f"web view number {ended + 1}")
        # The old one is closed, the new one fills the window on the start page, scripts ready.
        assert len(si.calls_of("Close")) == ended
        assert len(si.calls_of("CreateCoreWebView2EnvironmentWithOptions")) == ended + 1
        latest = documents(si)[-1]
        assert latest["uri"] == f"{LOCAL}/index.html" and latest["document"]["status"] == 200
        assert len(latest["scripts"]) == 2
        bounds = si.calls_of("put_Bounds")[-1]
        assert bounds["bounds"] == bounds["client"] == [0, 0, 1366, 860]
    assert si.proc.poll() is None

    # The fourth end within a minute: the browser will not stay up, and the program ends.
    si.do("process_failed", kind=0)
    assert si.proc.wait(timeout=30) == 101
    assert ("the web view ended and cannot be started again: its browser process keeps ending"
            in si.proc.stderr.read().decode())
