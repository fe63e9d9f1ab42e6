"""The web engine's processes behind a shell the test started, found by pid among that shell's
children, and ended or stopped the way a crash, the out-of-memory killer or a debugger would."""
import os
import signal
import time

WEB = "WebKitWebProcess"
NETWORK = "WebKitNetworkProcess"


def _stat(pid):
    """(command name, state, parent pid) of `pid`, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    state, ppid = text[text.rindex(")") + 2:].split()[:2]
    return name, state, int(ppid)


def children(parent, name):
    """Live direct children of `parent` whose command is `name` (the kernel keeps 15 bytes)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = _stat(int(entry))
        if stat and stat[2] == parent and stat[0] == name[:15] and stat[1] not in "ZX":
            found.append(int(entry))
    return found


def only_child(shell, name, timeout=20, other_than=()):
    """The one `name` child of the shell, waiting until there is exactly one that is not in
    `other_than` (a process that was just ended may linger a moment)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = [p for p in children(shell.pid, name) if p not in other_than]
        if len(found) == 1:
            return found[0]
        time.sleep(0.05)
    raise AssertionError(f"{shell.pid} has no single {name} child: {children(shell.pid, name)}")


def gone(pid):
    stat = _stat(pid)
    return stat is None or stat[1] in "ZX"


def end(pid, sig, timeout=10):
    """Sends `sig` until the process has ended (JavaScriptCore takes a first SIGSEGV itself);
    returns the time it was seen ended and how many signals it took."""
    deadline = time.time() + timeout
    sent = 0
    while time.time() < deadline:
        if gone(pid):
            return time.time(), sent
        try:
            os.kill(pid, sig)
            sent += 1
        except ProcessLookupError:
            return time.time(), sent
        for _ in range(10):
            if gone(pid):
                return time.time(), sent
            time.sleep(0.01)
    raise AssertionError(f"{pid} survived {sent} × {signal.Signals(sig).name}")


class Stopped:
    """A process held with SIGSTOP until the block ends (or resume()); never left stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.at = None

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        self.at = time.time()
        return self

    def resume(self):
        if self.at is not None:
            self.at = None
            try:
                os.kill(self.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        return time.time()

    def __exit__(self, *exc):
        self.resume()
