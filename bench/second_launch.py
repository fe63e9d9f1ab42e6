#!/usr/bin/python3
"""Wall time of a later launch (start to exit 0, handing over to a running instance) against
starting and ending a trivial program, on a private Xvfb display.

Usage: /usr/bin/python3 bench/second_launch.py [--runs N] [--bin build/test/korvaset]
Everything started here is stopped again, whatever happens."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/e2e"))

from harness.desktop import Display, Processes, User  # noqa: E402
from harness.net import Network  # noqa: E402
from harness.shell import Shell  # noqa: E402


def timed(args, env, expect=0):
    start = time.perf_counter()
    r = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if r.returncode != expect:
        raise RuntimeError(f"{args[0]} ended with {r.returncode}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--bin", default=str(ROOT / "build/test/korvaset"))
    parser.add_argument("--trivial", default="/bin/true")
    opts = parser.parse_args()

    procs = Processes()
    network = None
    with tempfile.TemporaryDirectory(prefix="korvaset-bench-") as tmp:
        here = os.getcwd()
        os.chdir(tmp)  # whatever the running instance leaves in its working folder goes too
        try:
            display = Display(procs)
            user = User(procs, display, root=Path(tmp) / "user")
            network = Network(Path(tmp) / "net")
            first = Shell(procs, user, network, binary=opts.bin)
            first.wait_window(timeout=60)
            env = first.env

            # One of each first, so that neither side pays for cold caches in the figures.
            timed([opts.bin], env)
            timed([opts.trivial], env)
            # What a later launch would cost if it loaded the web view libraries: the shell
            # itself with no display ends at its first GUI call, after loading and linking them.
            shell_bin = str(Path(opts.bin).with_name("korvaset-shell"))
            no_display = dict(env, DISPLAY=":0.invalid")
            later, trivial, floor = [], [], []
            for _ in range(opts.runs):  # interleaved: background load hits all alike
                later.append(timed([opts.bin], env))
                trivial.append(timed([opts.trivial], env))
                floor.append(timed([shell_bin], no_display, expect=101))
            if first.proc.poll() is not None:
                raise RuntimeError("the running instance ended during the benchmark")

            def ms(v):
                return f"{v * 1000:8.2f} ms"

            ratio = statistics.median(later) / statistics.median(trivial)
            print(f"runs                 {opts.runs}, load average {os.getloadavg()[0]:.1f}")
            print(f"later launch median  {ms(statistics.median(later))}  "
                  f"(min {ms(min(later))}, max {ms(max(later))})")
            print(f"{opts.trivial:<20} median {ms(statistics.median(trivial))}  "
                  f"(min {ms(min(trivial))}, max {ms(max(trivial))})")
            print(f"shell load median    {ms(statistics.median(floor))}  "
                  f"(korvaset-shell, no display: what the launcher saves a later launch)")
            print(f"ratio                {ratio:8.2f}x  (target <= 3x)")
        finally:
            os.chdir(here)
            procs.stop_all()
            if network:
                network.stop()


if __name__ == "__main__":
    main()
