#!/usr/bin/python3
"""Time from process start to the first paint of the start page, for the shell and for a bare
web view program showing the same page (bench/bare_webkit.cpp), run alternately on a private
X display. The first paint is the moment the logo's green shows on the screen.

Run with /usr/bin/python3 (it needs gi with Gdk and GdkPixbuf):
    /usr/bin/python3 bench/startup.py [-n RUNS]
"""
import argparse
import contextlib
import gc
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The end-to-end harness already knows how to make a private display, user and session bus.
sys.path.insert(0, str(ROOT / "tests/e2e"))

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk  # noqa: E402

from harness.desktop import Display, Processes, User  # noqa: E402

GREEN = (0x3E, 0xCF, 0x8E)  # the logo tile
TOLERANCE = 8  # per channel
MIN_GREEN = 12  # green pixels in the strip that count as the logo being on screen
TARGET = 1.10  # shell / bare, medians


def is_green(px, i):
    return (abs(px[i] - GREEN[0]) <= TOLERANCE and abs(px[i + 1] - GREEN[1]) <= TOLERANCE
            and abs(px[i + 2] - GREEN[2]) <= TOLERANCE)


class Screen:
    """Reads pixels of the private display straight from its root window."""

    def __init__(self, display):
        self.gdk = Gdk.Display.open(display.name)
        if self.gdk is None:
            raise RuntimeError(f"cannot open {display.name}")
        self.root = self.gdk.get_default_screen().get_root_window()

    def strip(self, x, y, height):
        pb = Gdk.pixbuf_get_from_window(self.root, x, y, 1, height)
        if pb is None:
            return b"", 3, 3
        return pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()

    def close(self):
        # Closed and dropped while the server is still up: a display object finalized at
        # interpreter exit, after Xvfb is gone, takes the process down with exit status 1.
        self.gdk.close()
        self.root = self.gdk = None
        gc.collect()


@contextlib.contextmanager
def stderr_to(path):
    """Points fd 2 at `path` while processes are started, so the session bus and the services
    it activates write their chatter there and not over the results."""
    sys.stderr.flush()
    saved = os.dup(2)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        os.dup2(fd, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(fd)


def closed_loopback_port():
    """A loopback port that refuses connections for as long as the socket is held: bound but
    never listening, so nobody else can take it and the start page's probe fails at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def client_geometry(env, pid):
    """(x, y, width, height) of the process's visible window, client area, root coordinates."""
    r = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)],
                       env=env, capture_output=True, text=True, timeout=60)
    wid = r.stdout.split()[0]
    info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True,
                          timeout=20).stdout

    def field(name):
        return int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))

    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


class Program:
    def __init__(self, name, args, extra_env):
        self.name = name
        self.args = args
        self.extra_env = extra_env
        self.strip = None  # (x, y, height): centre column, top half of the client area
        self.geometry = None
        self.user = None  # with --reuse-home: this program's one user, kept across starts
        self.paint_ms = []
        self.window_ms = []


class Bench:
    def __init__(self, display, screen, workdir, timeout, interval, reuse_home):
        self.display = display
        self.screen = screen
        self.workdir = workdir
        self.timeout = timeout
        self.interval = interval
        self.reuse_home = reuse_home
        self.user_procs = Processes()  # session buses of the kept users
        self.counter = 0

    def _new_user(self, procs, name):
        with stderr_to(self.workdir / "session-bus.log"):
            return User(procs, self.display, root=self.workdir / name)

    def _green(self, px, stride):
        return sum(1 for row in range(len(px) // stride) if is_green(px, row * stride))

    def _run(self, program, learn):
        """One start of `program`; returns (ms to the window showing, ms to the logo)."""
        self.counter += 1
        procs = Processes()
        user = program.user
        log_path = self.workdir / f"{self.counter:03d}-{program.name}.log"
        try:
            if user is None:
                if self.reuse_home:
                    user = program.user = self._new_user(self.user_procs, f"user-{program.name}")
                else:
                    user = self._new_user(procs, f"user-{self.counter:03d}")
            env = dict(user.env, **program.extra_env)
            before = None
            if program.strip:
                x, y, h = program.strip
                before, stride, _ = self.screen.strip(x, y, h)
                if self._green(before, stride):
                    raise RuntimeError("green on screen before the start")
            with open(log_path, "w") as log:
                t0 = time.perf_counter()
                # Started in the private HOME, so whatever a program leaves in its working
                # folder stays out of the source tree.
                proc = procs.start(program.args, env=env, cwd=user.home, stdout=log,
                                   stderr=subprocess.STDOUT)
            if learn:
                # First start: find the window and where its logo will be.
                gx, gy, gw, gh = client_geometry(env, proc.pid)
                program.geometry = (gx, gy, gw, gh)
                program.strip = (gx + gw // 2, gy, gh // 2)
                x, y, h = program.strip
            window_ms = None
            last = before
            deadline = t0 + self.timeout
            while True:
                now = time.perf_counter()
                px, stride, _ = self.screen.strip(x, y, h)
                # Counting is skipped while nothing changed, to leave the CPU to the program.
                if px != last:
                    if window_ms is None and before is not None:
                        window_ms = (now - t0) * 1000
                    if self._green(px, stride) >= MIN_GREEN:
                        paint_ms = (now - t0) * 1000
                        break
                    last = px
                if proc.poll() is not None:
                    raise RuntimeError(f"{program.name} exited with {proc.returncode} before "
                                       f"painting:\n{log_path.read_text(errors='replace')[-2000:]}")
                if now > deadline:
                    raise RuntimeError(f"{program.name}: no logo within {self.timeout} s "
                                       f"(log {log_path})")
                time.sleep(self.interval)
            if not learn and client_geometry(env, proc.pid) != program.geometry:
                # Checked after the clock stopped: the green must be this process's window.
                raise RuntimeError(f"{program.name}: the window moved or changed size")
            return window_ms, paint_ms
        finally:
            procs.stop_all()
            if program.strip:
                self._wait_gone(*program.strip)
            if user and not self.reuse_home:
                user.cleanup()

    def _wait_gone(self, x, y, h):
        deadline = time.time() + 10
        while time.time() < deadline:
            px, stride, _ = self.screen.strip(x, y, h)
            if not self._green(px, stride):
                return
            time.sleep(0.02)

    def warm_up(self, program):
        self._run(program, learn=True)

    def measure(self, program):
        window_ms, paint_ms = self._run(program, learn=False)
        program.paint_ms.append(paint_ms)
        if window_ms is not None:
            program.window_ms.append(window_ms)
        return window_ms, paint_ms

    def close(self):
        self.user_procs.stop_all()


def summary(programs):
    lines = [f"{'program':<10} {'runs':>4} {'median ms':>10} {'min ms':>8} {'max ms':>8}"
             f" {'window ms':>10}"]
    for p in programs:
        window = f"{statistics.median(p.window_ms):10.0f}" if p.window_ms else f"{'-':>10}"
        lines.append(f"{p.name:<10} {len(p.paint_ms):>4} {statistics.median(p.paint_ms):10.0f} "
                     f"{min(p.paint_ms):8.0f} {max(p.paint_ms):8.0f} {window}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--runs", type=int, default=10, help="timed starts per program")
    ap.add_argument("--korvaset", default=os.environ.get("KORVASET_BIN",
                                                         str(ROOT / "build/test/korvaset")))
    ap.add_argument("--bare", default=str(ROOT / "build/test/bench/bare_webkit"))
    ap.add_argument("--timeout", type=float, default=30, help="seconds to wait for the logo")
    ap.add_argument("--interval-ms", type=float, default=5, help="screen polling interval")
    ap.add_argument("--reuse-home", action="store_true",
                    help="one HOME per program for all its starts (warm data folder) instead "
                         "of a fresh one per start")
    ap.add_argument("--keep", action="store_true", help="keep the logs and user folders")
    args = ap.parse_args()
    # Absolute, because the programs run in their private HOME.
    args.korvaset, args.bare = (os.path.abspath(p) for p in (args.korvaset, args.bare))
    for path in (args.korvaset, args.bare):
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")

    # A plain kill of this script still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    procs = Processes()
    screen = None
    bench = None
    finished = False
    workdir = Path(tempfile.mkdtemp(prefix="korvaset-startup-"))
    port = closed_loopback_port()
    try:
        proxy = f"http://127.0.0.1:{port.getsockname()[1]}"
        # Both programs send web traffic to the same refusing loopback proxy; the shell gets
        # no test CA, so it makes no certificate round trip before loading.
        korvaset = Program("korvaset", [args.korvaset],
                           {"KORVASET_TEST_PROXY": proxy, "KORVASET_TEST_CA_FILE": ""})
        bare = Program("bare", [args.bare, "--proxy", proxy], {})
        programs = [korvaset, bare]
        display = Display(procs)
        screen = Screen(display)
        bench = Bench(display, screen, workdir, args.timeout, args.interval_ms / 1000,
                      args.reuse_home)
        homes = "one HOME per program" if args.reuse_home else "fresh HOME per start"
        print(f"display {display.name}; {args.runs} runs each, {homes}; logs in {workdir}",
              flush=True)
        for p in programs:
            bench.warm_up(p)
            print(f"warm-up {p.name:<9} window {p.geometry[2]}x{p.geometry[3]}"
                  f"+{p.geometry[0]}+{p.geometry[1]}; logo strip x={p.strip[0]} "
                  f"y={p.strip[1]}..{p.strip[1] + p.strip[2]}", flush=True)
        for i in range(args.runs):
            # Alternate which program goes first, so neither always follows the other.
            for p in (programs if i % 2 == 0 else programs[::-1]):
                window_ms, paint_ms = bench.measure(p)
                window = f"{window_ms:7.0f}" if window_ms is not None else "      -"
                print(f"run {i + 1:>2} {p.name:<9} window {window} ms  first paint "
                      f"{paint_ms:7.0f} ms", flush=True)
        print()
        print(summary(programs))
        ratio = statistics.median(korvaset.paint_ms) / statistics.median(bare.paint_ms)
        verdict = "within target" if ratio <= TARGET else "over target"
        print(f"first paint korvaset/bare: medians {ratio:.2f}x ({verdict}: <= {TARGET:.2f}x); "
              f"fastest runs {min(korvaset.paint_ms) / min(bare.paint_ms):.2f}x")
        finished = True
        return 0
    finally:
        if bench:
            bench.close()
        if screen:
            screen.close()
        procs.stop_all()
        port.close()
        if finished and not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"logs kept in {workdir}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
