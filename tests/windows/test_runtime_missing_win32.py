"""Without a WebView2 runtime (as under Wine), the shell shows the task dialog "Error" and, once
the user closes it with Escape or Enter, ends with exit code 101."""
import subprocess
import time

import pytest


def find_window(display, title, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = subprocess.run(["xdotool", "search", "--name", f"^{title}$"],
                           env={"DISPLAY": display.name}, capture_output=True, text=True)
        if r.stdout.strip():
            return r.stdout.split()[0]
        time.sleep(0.2)
    raise AssertionError(f"no window titled {title!r}")


@pytest.mark.parametrize("key", ["Escape", "Return"])
def test_runtime_missing_dialog_then_exit_101(wine, display, procs, build_dir, key):
    shell = wine.start(procs, build_dir / "korvaset.exe")
    wid = find_window(display, "Error")
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env={"DISPLAY": display.name})
    subprocess.run(["xdotool", "key", "--window", wid, key], env={"DISPLAY": display.name})
    assert shell.wait(timeout=60) == 101
