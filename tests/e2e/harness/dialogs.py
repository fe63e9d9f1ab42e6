"""Message dialogs as a user and a screen reader meet them: bring one to the front and type into
it, click a button where the accessibility tree says it is, and read that tree."""
import json
import subprocess
from pathlib import Path

from .shell import wait_until, x

HERE = Path(__file__).resolve().parent


def enable_accessibility(user):
    """The harness keeps GTK's accessibility bridge off; a screen reader's view needs it on.
    Affects programs started for `user` from now on."""
    user.env.pop("NO_AT_BRIDGE", None)
    user.env.pop("GTK_A11Y", None)


def activate(shell, wid):
    # Activation fails while the window manager has not yet taken the window on; retry.
    def attempt():
        if shell.active_window() != wid:
            x(shell.env, "xdotool", "windowactivate", "--sync", str(wid), check=False)
        return shell.active_window() == wid
    wait_until(attempt, timeout=10, message=f"window {wid} did not become active")


def press(shell, wid, *keys):
    """Types like a user: the window is brought to the front, then the keys go to it."""
    activate(shell, wid)
    x(shell.env, "xdotool", "key", "--clearmodifiers", *keys)


def a11y_tree(env, pid):
    """What process `pid` shows through AT-SPI, read by harness/a11y.py in a process of its own."""
    r = subprocess.run(["/usr/bin/python3", str(HERE / "a11y.py"), str(pid)], env=env,
                       capture_output=True, text=True, timeout=30)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else []


def find_all(nodes, **want):
    found = []
    for n in nodes:
        if all(n.get(k) == v for k, v in want.items()):
            found.append(n)
        found += find_all(n["children"], **want)
    return found


def click_button(shell, wid, button):
    """Clicks the middle of an accessibility-tree button node of window `wid`."""
    bx, by, bw, bh = button["box"]
    activate(shell, wid)
    x(shell.env, "xdotool", "mousemove", "--sync", str(bx + bw // 2), str(by + bh // 2))
    x(shell.env, "xdotool", "click", "1")
