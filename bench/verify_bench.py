#!/usr/bin/python3
"""Signature check of a 256 MiB update package: the updater's verification against `minisign -V`
on the same file, and the updater's peak memory against the package size.

The package (random bytes) is signed at the start with a key made for the run, once prehashed
(minisign's default, what releases use) and once legacy. Per run, both programs verify it as
separate processes, interleaved. Figures (medians):

- minisign: wall time of `minisign -V` (it reads the file and hashes it as it goes);
- updater: bench/verify_driver, which holds the whole package in one buffer as a finished download
  does and times parsing plus verification (reading the file is excluded: the updater has the
  bytes in memory already); its whole process time is printed as well;
- peak memory: the driver's maximum resident set size (getrusage) over the package size.

Targets: throughput updater / minisign >= 1.0 (prehashed), peak memory <= 1.1x the package size.

Usage: bench/verify_bench.py [--build build/test] [--runs 7] [--mib 256]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def timed(cmd):
    """Wall time and standard output of one process."""
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.decode(errors='replace')}")
    return wall, p.stdout.decode()


def peak_rss(cmd):
    """Peak resident set size of one run of `cmd`, in bytes, from the kernel's accounting."""
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed")
    return usage.ru_maxrss * 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(SOURCE / "build" / "test"))
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--mib", type=int, default=256)
    a = p.parse_args()
    driver = Path(a.build) / "bench" / "verify_driver"
    if not driver.exists():
        sys.exit(f"build {driver} first (cmake --build --preset test --target verify_driver)")
    if not shutil.which("minisign"):
        sys.exit("minisign is not installed")

    d = Path(tempfile.mkdtemp(prefix="korvaset-verify-bench-"))
    try:
        package = d / "Korvaset-0.2.0-setup.zip"
        size = a.mib * 1024 * 1024
        with open(package, "wb") as f:
            for _ in range(a.mib):
                f.write(os.urandom(1024 * 1024))
        run(["minisign", "-G", "-W", "-p", str(d / "k.pub"), "-s", str(d / "k.key")])
        sigs = {}
        for kind, flags in (("prehashed", []), ("legacy", ["-l"])):
            sig = d / f"{kind}.minisig"
            run(["minisign", "-S", *flags, "-s", str(d / "k.key"), "-m", str(package),
                 "-x", str(sig), "-t", "timestamp:1\tfile:Korvaset-0.2.0-setup.zip\tversion:0.2.0"])
            sigs[kind] = sig

        print(f"package: {a.mib} MiB of random bytes, runs: {a.runs}")
        print(f"{'signature':<10} {'minisign -V':>12} {'updater':>10} {'throughput':>11} "
              f"{'ratio':>6} {'best/best':>9} {'driver process':>15}")
        ratios = {}
        for kind, sig in sigs.items():
            mini_cmd = ["minisign", "-V", "-q", "-p", str(d / "k.pub"), "-m", str(package),
                        "-x", str(sig)]
            ours_cmd = [str(driver), str(package), str(d / "k.pub"), str(sig)]
            timed(mini_cmd)  # page cache and CPU frequency settle
            timed(ours_cmd)
            mini, ours, ours_process = [], [], []
            for _ in range(a.runs):  # interleaved, so drift hits both alike
                mini.append(timed(mini_cmd)[0])
                wall, out = timed(ours_cmd)
                ours_process.append(wall)
                ours.append(float(out.split("=")[1]))
            m, o = statistics.median(mini), statistics.median(ours)
            ratio = m / o
            ratios[kind] = ratio
            best = min(mini) / min(ours)  # the least disturbed run of each
            print(f"{kind:<10} {m * 1000:>9.1f} ms {o * 1000:>7.1f} ms "
                  f"{a.mib / o:>6.0f} MiB/s {ratio:>6.2f} {best:>9.2f} "
                  f"{statistics.median(ours_process) * 1000:>12.1f} ms")
        peak = max(peak_rss([str(driver), str(package), str(d / "k.pub"), str(sig)])
                   for sig in sigs.values())
        memory = peak / size
        print(f"peak memory of the updater's verification: {peak / 2**20:.1f} MiB "
              f"= {memory:.3f}x the package")
        print(f"target: throughput ratio >= 1.0 (prehashed: {ratios['prehashed']:.2f}), "
              f"peak memory <= 1.1x ({memory:.3f})")
        ok = ratios["prehashed"] >= 1.0 and memory <= 1.1
        return 0 if ok else 1
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
