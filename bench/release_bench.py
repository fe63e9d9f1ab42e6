#!/usr/bin/python3
"""korvaset-release against minisign on a 256 MiB package: `sign` against `minisign -S`, and
`verify` (the shell's whole check: manifest, signature, signed version, package kind) against
`minisign -V`, each a process of its own, interleaved; medians of the processes' CPU time (user +
system, from the kernel) and of their wall time; and the peak memory of each process (the
kernel's maximum resident set size).

The package is random bytes behind an "MZ" (so verify takes it for an NSIS installer). Both
programs use the same key pair, made for the run by minisign without a password, so the figures
are about signing and verifying, not about the few seconds of password derivation both spend
alike on a protected key.

Targets: time ours / minisign <= 1.0 for both, in CPU time: on a machine shared with other work,
wall time also counts the time a process waited for a core, which says nothing about either
program (the wall ratio is printed next to it). Peak memory of verify <= 1.1x the package (it
holds the package whole, as the shell does with a download); of sign a small constant
(<= 16 MiB, it streams).

Usage: bench/release_bench.py [--build build/test] [--runs 7] [--mib 256]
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
SIGN_MEMORY_LIMIT = 16 * 2**20


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.decode(errors='replace')}")
    return p


def measured(cmd, scratch):
    """Wall time, CPU time (user + system) and peak resident set size (bytes) of one process.
    GNU time starts it and reports its peak: a process forked from this Python would count
    Python's own memory before its exec into the program."""
    report = scratch / "time.txt"
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(report), *cmd],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)  # time and the program, CPU to the microsecond
    p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed")
    peak_kib = int(report.read_text().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak_kib * 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(SOURCE / "build" / "test"))
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--mib", type=int, default=256)
    a = p.parse_args()
    tool = Path(a.build) / "korvaset-release"
    if not tool.exists():
        sys.exit(f"build {tool} first (cmake --build --preset test --target korvaset-release)")
    for program in ("minisign", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"{program} is not installed (scripts/bootstrap)")

    d = Path(tempfile.mkdtemp(prefix="korvaset-release-bench-"))
    try:
        size = a.mib * 2**20
        package = d / "Korvaset-0.2.0-setup.exe"
        with open(package, "wb") as f:
            f.write(b"MZ" + os.urandom(2**20 - 2))
            for _ in range(a.mib - 1):
                f.write(os.urandom(2**20))
        pub, key = d / "k.pub", d / "k.key"
        run(["minisign", "-G", "-W", "-p", str(pub), "-s", str(key)])
        # The signature verify checks, and the manifest naming it, made by the tool itself.
        run([str(tool), "sign", "--key", str(key), "--version", "0.2.0", str(package)])
        manifest = d / "masaustu.json"
        run([str(tool), "manifest", "--version", "0.2.0", "--pubkey", str(pub), "--out",
             str(manifest), "--platform",
             f"windows-x86_64-nsis=https://u.test/{package.name},{package}.sig"])
        minisig = d / "minisign.minisig"  # minisign -S writes here, leaving ours alone
        commands = {
            "sign": ([str(tool), "sign", "--key", str(key), str(package)],
                     ["minisign", "-S", "-s", str(key), "-m", str(package), "-x", str(minisig)]),
            "verify": ([str(tool), "verify", "--manifest", str(manifest), "--package",
                        str(package), "--pubkey", str(pub), "--current", "0.1.0", "--target",
                        "windows-x86_64-nsis"],
                       ["minisign", "-V", "-q", "-p", str(pub), "-m", str(package), "-x",
                        f"{package}.minisig"]),
        }

        print(f"package: {a.mib} MiB, runs: {a.runs} (interleaved), medians")
        print(f"{'step':<7} {'CPU minisign':>12} {'CPU ours':>9} {'ratio':>6} {'wall ratio':>10} "
              f"{'best/best':>9} {'peak minisign':>14} {'peak ours':>10} {'ours/file':>9}")
        results = {}
        for step, (ours_cmd, mini_cmd) in commands.items():
            measured(ours_cmd, d)  # page cache and CPU frequency settle
            measured(mini_cmd, d)
            runs = {"ours": [], "minisign": []}
            for i in range(a.runs):
                # Alternate who goes first, so neither always follows the other.
                order = [("ours", ours_cmd), ("minisign", mini_cmd)]
                for who, cmd in (order if i % 2 == 0 else order[::-1]):
                    runs[who].append(measured(cmd, d))
            med = {who: [statistics.median(r[k] for r in rs) for k in range(2)]
                   for who, rs in runs.items()}
            peak = {who: max(r[2] for r in rs) for who, rs in runs.items()}
            cpu_ratio = med["ours"][1] / med["minisign"][1]
            wall_ratio = med["ours"][0] / med["minisign"][0]
            best = min(r[1] for r in runs["ours"]) / min(r[1] for r in runs["minisign"])
            results[step] = (cpu_ratio, peak["ours"])
            print(f"{step:<7} {med['minisign'][1] * 1000:>9.0f} ms {med['ours'][1] * 1000:>6.0f} ms "
                  f"{cpu_ratio:>6.2f} {wall_ratio:>10.2f} {best:>9.2f} "
                  f"{peak['minisign'] / 2**20:>10.1f} MiB {peak['ours'] / 2**20:>6.1f} MiB "
                  f"{peak['ours'] / size:>9.3f}")
        sign_ratio, sign_peak = results["sign"]
        verify_ratio, verify_peak = results["verify"]
        print(f"target: CPU time ours/minisign <= 1.0 (sign {sign_ratio:.2f}, verify "
              f"{verify_ratio:.2f}); peak memory: verify <= 1.1x the package "
              f"({verify_peak / size:.3f}), sign <= {SIGN_MEMORY_LIMIT >> 20} MiB "
              f"({sign_peak / 2**20:.1f} MiB)")
        ok = (sign_ratio <= 1.0 and verify_ratio <= 1.0 and verify_peak <= 1.1 * size
              and sign_peak <= SIGN_MEMORY_LIMIT)
        return 0 if ok else 1
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
