#!/usr/bin/python3
"""Start-up cost of the shell against a bare web view program (bench/bare_webkit.cpp) showing
the same dark start page: time from process start to the first paint, and the proportional set
size (PSS) of the whole process tree, web processes included, a few seconds after it. The two
programs run alternately on a private X display, each start with a fresh user.

Run with /usr/bin/python3 (it needs gi with Gdk and GdkPixbuf):
    /usr/bin/python3 bench/startup.py [-n RUNS]
"""
import argparse
import array
import contextlib
import gc
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The end-to-end harness already knows how to make a private display, user, session bus and a
# loopback network with a proxy in front of it.
sys.path.insert(0, str(ROOT / "tests/e2e"))

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk  # noqa: E402

from harness.desktop import Display, Processes, User  # noqa: E402
from harness.net import Network  # noqa: E402

PAGE = (0x0B, 0x12, 0x10)  # the start page's background: the first paint
PAGE_TOLERANCE = 3  # per channel; neither the X root's black nor GTK's grey comes this close
MIN_PAGE = 12  # page pixels in the strip that count as the page being on screen
GREEN = (0x3E, 0xCF, 0x8E)  # the logo tile, which arrives with the page's second request
GREEN_TOLERANCE = 8
MIN_GREEN = 12
TARGET = 1.0  # korvaset / bare, medians, for both time and PSS
STRETCH = {"paint": 0.80, "pss": 0.75}

# Set by the end-to-end harness for stable screenshots. A user's desktop has neither, and they
# would hide exactly the machine-dependent rendering choice this benchmark should exercise.
HARNESS_ONLY_ENV = ("WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE")


def matches(px, i, colour, tolerance):
    return all(abs(px[i + c] - colour[c]) <= tolerance for c in range(3))


def count(px, stride, colour, tolerance):
    return sum(1 for row in range(len(px) // stride) if matches(px, row * stride, colour, tolerance))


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
            return b"", 3
        return pb.get_pixels(), pb.get_rowstride()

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


def client_geometry(env, pid):
    """(x, y, width, height) of the process's visible window, client area, root coordinates."""
    deadline = time.time() + 60
    while True:
        r = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)],
                           env=env, capture_output=True, text=True, timeout=60)
        if r.stdout.split():
            break
        # xdotool gives up with BadWindow when some other window goes away while it walks
        # the tree (the previous start's, say); that says nothing about ours.
        if time.time() > deadline:
            raise RuntimeError(f"no window for process {pid}: {r.stderr.strip()}")
        time.sleep(0.05)
    wid = r.stdout.split()[0]
    info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True,
                          timeout=20).stdout

    def field(name):
        return int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))

    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def process_tree(root):
    """`root` and every process descended from it (web, network and helper processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_by_process(root):
    """{role: CPU time in ms (user + system)} over the process tree of `root`, roles as in
    pss_by_process."""
    tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
    out = {}
    for pid in process_tree(root):
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
            name = "ui" if pid == root else Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) * tick_ms
    return out


def pss_by_process(root):
    """{role: PSS in KiB} over the process tree of `root`; the root itself is "ui", the others
    are named by their command (WebKitWebProcess, WebKitNetworkProcess, …)."""
    out = {}
    for pid in process_tree(root):
        try:
            rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
            name = "ui" if pid == root else Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue  # ended meanwhile
        m = re.search(r"^Pss:\s+(\d+) kB", rollup, re.M)
        if m:
            out[name] = out.get(name, 0) + int(m.group(1))
    return out


PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63


def resident_ranges(pid):
    """(start, end) of the mappings of `pid` that have pages in memory."""
    ranges, current = [], None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
        if m:
            current = (int(m.group(1), 16), int(m.group(2), 16))
        elif line.startswith("Rss:") and current and int(line.split()[1]) > 0:
            ranges.append(current)
    return ranges


def distinct_kib(root):
    """Memory of the process tree of `root` counted as if it ran alone: every physical page
    that any of its processes maps, once. Unlike PSS it does not move when other programs on
    the machine happen to map the same libraries. None where page frames are not readable
    (they need root)."""
    frames = set()
    for pid in process_tree(root):
        try:
            ranges = resident_ranges(pid)
            with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
                for start, end in ranges:
                    pagemap.seek(start // PAGE_BYTES * 8)
                    entries = array.array("Q", pagemap.read((end - start) // PAGE_BYTES * 8))
                    frames.update(e & PFN_MASK for e in entries if e & PRESENT)
        except OSError:
            continue
    frames.discard(0)  # present, but the kernel hides the frame numbers from us
    return len(frames) * PAGE_BYTES // 1024 if frames else None


class Program:
    def __init__(self, name, args, extra_env):
        self.name = name
        self.args = args
        self.extra_env = extra_env
        self.strip = None  # (x, y, height): centre column, top of the client area to its centre
        self.geometry = None
        self.user = None  # with --reuse-home: this program's one user, kept across starts
        self.paint_ms = []
        self.window_ms = []
        self.logo_ms = []
        self.pss = []  # {role: KiB} per start
        self.cpu = []  # {role: CPU ms at the first paint} per start
        self.distinct = []  # KiB per start, see distinct_kib


class Bench:
    def __init__(self, display, screen, workdir, args, base_env):
        self.display = display
        self.screen = screen
        self.workdir = workdir
        self.timeout = args.timeout
        self.interval = args.interval_ms / 1000
        self.settle = args.settle
        self.reuse_home = args.reuse_home
        self.keep_harness_env = args.harness_env
        self.base_env = base_env
        self.user_procs = Processes()  # session buses of the kept users
        self.counter = 0

    def _new_user(self, procs, name):
        with stderr_to(self.workdir / "session-bus.log"):
            return User(procs, self.display, root=self.workdir / name)

    def _env(self, user, program):
        env = dict(user.env)
        if not self.keep_harness_env:
            for name in HARNESS_ONLY_ENV:
                env.pop(name, None)
        # A variable given for one program (--bare-env …) wins over everything else.
        return dict(env, **self.base_env, **program.extra_env)

    def _run(self, program, learn):
        """One start of `program`: ms to the window showing, ms to the first paint, ms to the
        logo (or None), then `settle` seconds after the first paint the PSS by process, CPU time
        by process at the first paint, and the tree's memory counted alone."""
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
            env = self._env(user, program)
            before = None
            if program.strip:
                x, y, h = program.strip
                before, stride = self.screen.strip(x, y, h)
                if count(before, stride, PAGE, PAGE_TOLERANCE) or \
                        count(before, stride, GREEN, GREEN_TOLERANCE):
                    raise RuntimeError("the page is on screen before the start")
            with open(log_path, "w") as log:
                t0 = time.perf_counter()
                # Started in the private HOME, so whatever a program leaves in its working
                # folder stays out of the source tree.
                proc = procs.start(program.args, env=env, cwd=user.home, stdout=log,
                                   stderr=subprocess.STDOUT)
            if learn:
                # First start: find the window and where its page will be.
                gx, gy, gw, gh = client_geometry(env, proc.pid)
                program.geometry = (gx, gy, gw, gh)
                program.strip = (gx + gw // 2, gy, gh // 2 + 1)
                x, y, h = program.strip
            window_ms = paint_ms = logo_ms = None
            last = before
            deadline = t0 + self.timeout
            while True:
                now = time.perf_counter()
                px, stride = self.screen.strip(x, y, h)
                # Counting is skipped while nothing changed, to leave the CPU to the program.
                if px != last:
                    ms = (now - t0) * 1000
                    if window_ms is None and before is not None:
                        window_ms = ms
                    if paint_ms is None and count(px, stride, PAGE, PAGE_TOLERANCE) >= MIN_PAGE:
                        paint_ms = ms
                        cpu = cpu_by_process(proc.pid)  # after the clock: costs it nothing
                    if logo_ms is None and count(px, stride, GREEN, GREEN_TOLERANCE) >= MIN_GREEN:
                        logo_ms = ms
                    last = px
                if paint_ms is not None and (logo_ms is not None or
                                             now - t0 > paint_ms / 1000 + self.settle):
                    break
                if proc.poll() is not None:
                    raise RuntimeError(f"{program.name} exited with {proc.returncode} before "
                                       f"painting:\n{log_path.read_text(errors='replace')[-2000:]}")
                if now > deadline:
                    raise RuntimeError(f"{program.name}: no first paint within {self.timeout} s "
                                       f"(log {log_path})")
                time.sleep(self.interval)
            # Memory once the start is over: the page has loaded, its probe has failed.
            time.sleep(max(0.0, t0 + paint_ms / 1000 + self.settle - time.perf_counter()))
            pss = pss_by_process(proc.pid)
            distinct = distinct_kib(proc.pid)
            if proc.poll() is not None:
                raise RuntimeError(f"{program.name} exited with {proc.returncode} while "
                                   f"settling (log {log_path})")
            if not learn and client_geometry(env, proc.pid) != program.geometry:
                # Checked after the clock stopped: the page must be this process's window.
                raise RuntimeError(f"{program.name}: the window moved or changed size")
            return window_ms, paint_ms, logo_ms, pss, cpu, distinct
        finally:
            procs.stop_all()
            if program.strip:
                self._wait_gone(*program.strip)
            if user and not self.reuse_home:
                user.cleanup()

    def _wait_gone(self, x, y, h):
        deadline = time.time() + 10
        while time.time() < deadline:
            px, stride = self.screen.strip(x, y, h)
            if not count(px, stride, PAGE, PAGE_TOLERANCE) and \
                    not count(px, stride, GREEN, GREEN_TOLERANCE):
                return
            time.sleep(0.02)

    def warm_up(self, program):
        self._run(program, learn=True)

    def measure(self, program):
        window_ms, paint_ms, logo_ms, pss, cpu, distinct = self._run(program, learn=False)
        program.paint_ms.append(paint_ms)
        if window_ms is not None:
            program.window_ms.append(window_ms)
        if logo_ms is not None:
            program.logo_ms.append(logo_ms)
        program.pss.append(pss)
        program.cpu.append(cpu)
        if distinct is not None:
            program.distinct.append(distinct)
        return window_ms, paint_ms, logo_ms, pss, distinct

    def close(self):
        self.user_procs.stop_all()


def median_or_dash(values, width, scale=1.0, digits=0):
    return f"{statistics.median(values) / scale:{width}.{digits}f}" if values else f"{'-':>{width}}"


def total_mb(pss):
    return sum(pss.values()) / 1024


def summary(programs):
    lines = [f"{'program':<10} {'runs':>4} {'paint ms':>9} {'min':>6} {'max':>6} "
             f"{'window ms':>10} {'logo ms':>8} {'PSS MB':>7} {'min':>6} {'max':>6} "
             f"{'alone MB':>9}"]
    for p in programs:
        totals = [total_mb(s) for s in p.pss]
        lines.append(f"{p.name:<10} {len(p.paint_ms):>4} {statistics.median(p.paint_ms):9.0f} "
                     f"{min(p.paint_ms):6.0f} {max(p.paint_ms):6.0f} "
                     f"{median_or_dash(p.window_ms, 10)} {median_or_dash(p.logo_ms, 8)} "
                     f"{statistics.median(totals):7.1f} {min(totals):6.1f} {max(totals):6.1f} "
                     f"{median_or_dash(p.distinct, 9, 1024, 1)}")
    for title, attr, scale in (("PSS by process, medians in MB", "pss", 1024),
                               ("CPU time by process at the first paint, medians in ms", "cpu",
                                1)):
        lines.append("")
        lines.append(f"{title} (a process missing from a start counts as 0):")
        for p in programs:
            samples = getattr(p, attr)
            roles = sorted({r for s in samples for r in s}, key=lambda r: (r != "ui", r))
            parts = [f"{r} {statistics.median([s.get(r, 0) for s in samples]) / scale:.1f}"
                     for r in roles]
            total = statistics.median([sum(s.values()) for s in samples]) / scale
            lines.append(f"  {p.name:<10} total {total:.1f}: " + ", ".join(parts))
    return "\n".join(lines)


def verdict(ratio, stretch):
    if ratio <= stretch:
        return f"within target and stretch (<= {stretch:.2f}x)"
    if ratio <= TARGET:
        return f"within target (<= {TARGET:.2f}x; stretch {stretch:.2f}x)"
    return f"over target (<= {TARGET:.2f}x)"


def env_pairs(items):
    pairs = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            sys.exit(f"not NAME=VALUE: {item}")
        pairs[name] = value
    return pairs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--runs", type=int, default=10, help="timed starts per program")
    ap.add_argument("--korvaset", default=os.environ.get("KORVASET_BIN",
                                                         str(ROOT / "build/release/korvaset")),
                    help="the product program (default: the release build)")
    ap.add_argument("--bare", default=str(ROOT / "build/test/bench/bare_webkit"))
    ap.add_argument("--timeout", type=float, default=30, help="seconds to wait for the paint")
    ap.add_argument("--interval-ms", type=float, default=5, help="screen polling interval")
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds from the first paint to the memory reading")
    ap.add_argument("--reuse-home", action="store_true",
                    help="one HOME per program for all its starts (warm data folder) instead "
                         "of a fresh one per start")
    ap.add_argument("--harness-env", action="store_true",
                    help="keep the end-to-end harness's rendering variables ("
                         + ", ".join(HARNESS_ONLY_ENV) + ")")
    for name in ("korvaset", "bare"):
        ap.add_argument(f"--{name}-env", action="append", default=[], metavar="NAME=VALUE",
                        help=f"an environment variable for {name} only (repeatable), to measure "
                             "what an engine setting does")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                    help="another build of the product, started like korvaset (same variables) "
                         "in the same run, e.g. before=/path/to/main/build/release/korvaset "
                         "(repeatable)")
    ap.add_argument("--keep", action="store_true", help="keep the logs and user folders")
    args = ap.parse_args()
    # Absolute, because the programs run in their private HOME.
    args.korvaset, args.bare = (os.path.abspath(p) for p in (args.korvaset, args.bare))
    also = {name: os.path.abspath(path) for name, path in env_pairs(args.also).items()}
    if {"korvaset", "bare"} & set(also):
        sys.exit("--also: korvaset and bare are taken")
    for path in (args.korvaset, args.bare, *also.values()):
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")

    # A plain kill of this script still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    procs = Processes()
    screen = None
    bench = None
    net = None
    finished = False
    workdir = Path(tempfile.mkdtemp(prefix="korvaset-startup-"))
    try:
        # Both programs reach the network through the system proxy settings, which point at a
        # loopback proxy; it hands every connection to a local HTTPS server whose certificate
        # no system store trusts. So the start page's probe and the shell's update check each
        # cost what they cost on a user's machine up to the certificate check, then fail, and
        # nothing leaves the machine.
        net = Network(workdir / "net")
        proxy = net.proxy_url
        base_env = {"http_proxy": proxy, "https_proxy": proxy, "HTTPS_PROXY": proxy,
                    "all_proxy": proxy, "no_proxy": ""}
        # A test build would otherwise trust its test CA and shake hands with the test hosts.
        korvaset_env = dict({"KORVASET_TEST_PROXY": proxy, "KORVASET_TEST_CA_FILE": ""},
                            **env_pairs(args.korvaset_env))
        korvaset = Program("korvaset", [args.korvaset], korvaset_env)
        others = [Program(name, [path], korvaset_env) for name, path in also.items()]
        bare = Program("bare", [args.bare], env_pairs(args.bare_env))
        programs = [korvaset, *others, bare]
        display = Display(procs)
        screen = Screen(display)
        bench = Bench(display, screen, workdir, args, base_env)
        homes = "one HOME per program" if args.reuse_home else "fresh HOME per start"
        rendering = "harness rendering variables" if args.harness_env else "desktop environment"
        print(f"display {display.name}; {args.runs} runs each, {homes}, {rendering}; "
              f"logs in {workdir}", flush=True)
        for p in programs:
            extra = " ".join(f"{k}={v}" for k, v in env_pairs(
                args.bare_env if p is bare else args.korvaset_env).items())
            print(f"{p.name:<9} {p.args[0]} {extra}".rstrip(), flush=True)
        for p in programs:
            bench.warm_up(p)
            print(f"warm-up {p.name:<9} window {p.geometry[2]}x{p.geometry[3]}"
                  f"+{p.geometry[0]}+{p.geometry[1]}; strip x={p.strip[0]} "
                  f"y={p.strip[1]}..{p.strip[1] + p.strip[2] - 1}", flush=True)
        for i in range(args.runs):
            # Alternate which program goes first, so neither always follows the other.
            for p in (programs if i % 2 == 0 else programs[::-1]):
                window_ms, paint_ms, logo_ms, pss, distinct = bench.measure(p)
                window = f"{window_ms:6.0f}" if window_ms is not None else "     -"
                logo = f"{logo_ms:6.0f}" if logo_ms is not None else "     -"
                print(f"run {i + 1:>2} {p.name:<9} window {window} ms  first paint "
                      f"{paint_ms:6.0f} ms  logo {logo} ms  PSS {total_mb(pss):6.1f} MB  "
                      f"alone {distinct / 1024 if distinct else 0:6.1f} MB  "
                      f"load {os.getloadavg()[0]:.1f}", flush=True)
        print()
        print(summary(programs))
        print()
        for p in (korvaset, *others):
            pair = f"{p.name}/bare:"
            paint = statistics.median(p.paint_ms) / statistics.median(bare.paint_ms)
            pss = (statistics.median([total_mb(s) for s in p.pss]) /
                   statistics.median([total_mb(s) for s in bare.pss]))
            print(f"first paint {pair:<15} medians {paint:.2f}x, "
                  f"{verdict(paint, STRETCH['paint'])}")
            print(f"PSS         {pair:<15} medians {pss:.2f}x, {verdict(pss, STRETCH['pss'])}")
            if p.distinct and bare.distinct:
                alone = statistics.median(p.distinct) / statistics.median(bare.distinct)
                print(f"alone       {pair:<15} medians {alone:.2f}x (pages of the process tree "
                      "counted once; a cross-check that other programs' use of the same "
                      "libraries cannot move)")
        finished = True
        return 0
    finally:
        if bench:
            bench.close()
        if screen:
            screen.close()
        procs.stop_all()
        if net:
            net.stop()
        if finished and not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"logs kept in {workdir}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
