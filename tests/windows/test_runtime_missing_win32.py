"""Without a WebView2 runtime (as under Wine), the shell shows the task dialog "Error" and, once
the user closes it with Escape or Enter, ends with exit code 101 without asking for updates."""
import subprocess

import pytest


# On Windows, Escape cancels a task dialog made with TDF_ALLOW_DIALOG_CANCELLATION. Wine 8's task
# dialog lets Escape through only when the dialog has a Cancel button (a minimal program with the
# same flags and only OK behaves the same way), so that case documents the gap without failing.
@pytest.mark.parametrize("key", [
    pytest.param("Escape", marks=pytest.mark.xfail(reason="Wine ignores the cancellation flag",
                                                   strict=False)),
    "Return"])
def test_runtime_missing_dialog_then_exit_101(wine, display, procs, build_dir, network, key):
    # Any update request would go through the harness's proxy to its loopback server.
    shell = wine.start(procs, build_dir / "korvaset.exe",
                       env={"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
                            "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca)})
    wid = wine.find_window("Error")
    env = {"DISPLAY": display.name}
    # Keys go to the focused control, as a user's would; the dialog may take a moment to
    # take the focus after it is mapped, so the key is repeated until the process ends.
    for _ in range(20):
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env,
                       capture_output=True)
        subprocess.run(["xdotool", "key", key], env=env)
        try:
            assert shell.wait(timeout=3) == 101
            break
        except subprocess.TimeoutExpired:
            pass
    else:
        raise AssertionError(f"{key} did not close the dialog")
    assert network.connects == [] and network.site.requests == []
