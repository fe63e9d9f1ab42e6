"""Prints, as JSON, what one process shows through the accessibility tree (AT-SPI): every node's
name, role, states and screen box. Run it as its own process with the user's environment, since
AT-SPI binds a process to one session bus for good.

usage: a11y.py <pid>"""
import json
import sys

import pyatspi
from gi.repository import GLib


def node(acc):
    """`acc` and what is below it; None when it lives in a process that is gone (a web page's
    content process that has ended leaves such a node behind in the window)."""
    try:
        try:
            e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            box = [e.x, e.y, e.width, e.height]
        except NotImplementedError:
            box = None
        states = acc.getState()
        found = {
            "name": acc.name,
            "role": acc.getRoleName(),
            "box": box,
            "states": [pyatspi.stateToString(s) for s in states.getStates()],
            "children": [],
        }
        children = [c for c in acc if c is not None]
    except GLib.Error:
        return None
    found["children"] = [n for n in (node(c) for c in children) if n is not None]
    return found


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [a for a in desktop if a is not None and a.get_process_id() == pid]
    print(json.dumps([node(a) for a in apps]))


if __name__ == "__main__":
    main()
