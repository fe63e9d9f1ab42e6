"""Without a WebView2 runtime (as under Wine), the shell shows the task dialog "Error" and, once
the user closes it with Escape, Enter or its close box, ends with exit code 101 without asking for updates; its
link opens the runtime's download page in the browser and leaves the dialog open."""
import subprocess

import pytest

from recorder import recorded


# On Windows, Escape cancels a task dialog made with TDF_ALLOW_DIALOG_CANCELLATION. Wine 8's task
# dialog lets Escape through only when the dialog has a Cancel button (a minimal program with the
# same flags and only OK behaves the same way), so that case documents the gap without failing.
@pytest.mark.parametrize("closing", [
    pytest.param("Escape", marks=pytest.mark.xfail(reason="Wine ignores the cancellation flag",
                                                   strict=False)),
    "Return",
    "close box"])
def test_runtime_missing_dialog_then_exit_101(wine, display, procs, build_dir, network, closing):
    # Any update request would go through the harness's proxy to its loopback server.
    shell = wine.start(procs, build_dir / "korvaset.exe",
                       env={"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
                            "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca)})
    wid = wine.find_window("Error")
    env = {"DISPLAY": display.name}
    # Keys go to the focused control, as a user's would; the dialog may take a moment to
    # take the focus after it is mapped, so the action is repeated until the process ends.
    for _ in range(20):
        if closing == "close box":
            # What the window manager sends when the title bar's close button is clicked.
            subprocess.run(["wmctrl", "-i", "-c", hex(int(wid))], env=env)
        else:
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env,
                           capture_output=True)
            subprocess.run(["xdotool", "key", closing], env=env)
        try:
            assert shell.wait(timeout=3) == 101
            break
        except subprocess.TimeoutExpired:
            pass
    else:
        raise AssertionError(f"{closing} did not close the dialog")
    assert network.connects == [] and network.site.requests == []


def test_the_download_link_opens_in_the_browser_and_the_dialog_stays(wine, display, procs,
                                                                      build_dir, browser):
    shell = wine.start(procs, build_dir / "korvaset.exe",
                       env={"KORVASET_RECORDER_LOG": wine.windows_path(browser)})
    wid = wine.find_window("Error")
    env = {"DISPLAY": display.name}

    def press(*keys):
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env,
                       capture_output=True)
        subprocess.run(["xdotool", "key", *keys], env=env)

    # Tab moves the focus from OK to the link; Return follows it.
    press("Tab", "Return")
    assert recorded(browser) == ["https://developer.microsoft.com/microsoft-edge/webview2/"]
    with pytest.raises(subprocess.TimeoutExpired):
        shell.wait(timeout=3)
    assert wine.find_window("Error", timeout=1) == wid
    # Back to OK, which closes the dialog; the start then fails as without the link.
    press("Tab", "Return")
    assert shell.wait(timeout=30) == 101
