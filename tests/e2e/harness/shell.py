"""Runs the real korvaset binary in a private desktop and observes it like a user would:
through X11 (window ids, geometry, state), screenshots and its exit code."""
import os
import re
import subprocess
import time
from pathlib import Path

BIN = os.environ.get("KORVASET_BIN", str(Path(__file__).resolve().parents[3] / "build/test/korvaset"))


def x(env, *args, check=True, timeout=20):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout,
                          check=check)


class Shell:
    def __init__(self, procs, user, network=None, extra_env=None, args=(), binary=BIN):
        self.user = user
        self.env = dict(user.env)
        if network:
            self.env["KORVASET_TEST_PROXY"] = network.proxy_url
            self.env["KORVASET_TEST_CA_FILE"] = str(network.ca)
            # The updater's HTTP client follows the standard proxy variables: with this, its
            # check at every start reaches the loopback site too, and nothing leaves the machine.
            self.env["https_proxy"] = network.proxy_url
        # A variable given as None is taken out of the environment.
        for name, value in (extra_env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.log = user.root / f"shell-{time.time_ns()}.log"
        self._log_file = open(self.log, "w")
        self.proc = procs.start([binary, *args], env=self.env, stdout=self._log_file,
                                stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        self._log_file.flush()
        return self.log.read_text(errors="replace")

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_exit_watching_windows(self, timeout=60):
        """Waits for the process to end; returns its exit code (None on time-out) and every
        window it had mapped at any of the looks taken meanwhile."""
        seen = set()
        deadline = time.time() + timeout
        while time.time() < deadline:
            seen.update(self.windows())
            if self.proc.poll() is not None:
                return self.proc.returncode, seen
            time.sleep(0.02)
        return None, seen

    def windows(self, name=None):
        """Mapped top-level windows of this process."""
        # --all: without it xdotool matches the pid OR the name.
        r = x(self.env, "xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid), *(
            ["--name", name] if name else []), check=False)
        return [int(w) for w in r.stdout.split()]

    def wait_window(self, name="Korvaset", timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            wins = self.windows(f"^{re.escape(name)}$")
            if wins:
                return wins[0]
            if self.proc.poll() is not None:
                raise AssertionError(f"korvaset exited with {self.proc.returncode}:\n{self.output()}")
            time.sleep(0.1)
        raise AssertionError(f"no window named {name!r} appeared:\n{self.output()}")

    def geometry(self, wid):
        """Inner (client) size in device pixels, from the X server."""
        r = x(self.env, "xwininfo", "-id", str(wid))
        w = int(re.search(r"Width: (\d+)", r.stdout).group(1))
        h = int(re.search(r"Height: (\d+)", r.stdout).group(1))
        return w, h

    def title(self, wid):
        return x(self.env, "xdotool", "getwindowname", str(wid)).stdout.strip()

    def state(self, wid):
        return x(self.env, "xprop", "-id", str(wid), "_NET_WM_STATE").stdout

    def active_window(self):
        r = x(self.env, "xdotool", "getactivewindow", check=False)
        return int(r.stdout.strip()) if r.stdout.strip() else None

    def minimize(self, wid):
        """Minimizes through the window manager; retried until it shows, because a request
        that reaches the window manager before it has taken the new window on is dropped."""
        def hidden():
            x(self.env, "xdotool", "windowminimize", str(wid))
            return "_NET_WM_STATE_HIDDEN" in self.state(wid)
        wait_until(hidden, interval=0.5, message=f"window {wid} did not minimize")

    def resize(self, wid, w, h):
        x(self.env, "xdotool", "windowsize", "--sync", str(wid), str(w), str(h), check=False)

    def close(self, wid):
        """The window manager's close, as the close box does it."""
        x(self.env, "wmctrl", "-i", "-c", hex(wid))

    def key(self, wid, *keys):
        x(self.env, "xdotool", "key", "--window", str(wid), "--clearmodifiers", *keys)

    def click(self, wid, px, py, button=1, modifiers=()):
        x(self.env, "xdotool", "windowactivate", "--sync", str(wid), check=False)
        x(self.env, "xdotool", "mousemove", "--window", str(wid), str(px), str(py))
        for m in modifiers:
            x(self.env, "xdotool", "keydown", m)
        x(self.env, "xdotool", "click", str(button))
        for m in modifiers:
            x(self.env, "xdotool", "keyup", m)

    def screenshot(self, wid, path):
        x(self.env, "import", "-window", str(wid), str(path), timeout=30)
        return Path(path)


def wait_until(predicate, timeout=30, interval=0.1, message="condition not met"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(message)
