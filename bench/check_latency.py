#!/usr/bin/python3
"""Latency of one update check against a loopback HTTPS server, relative to curl fetching the
same manifest. Both run as one process per request, trust the same CA set (the system bundle
plus a per-run test CA) and make a fresh TLS connection each time; the target is a ratio of at
most 1.5. With --baseline, another build's check_latency_driver (another HTTP client, say) is
timed in the same interleaved runs, and the ratio of the two checks is printed too.

Usage: bench/check_latency.py [--build build/test] [--runs 50] [--baseline DRIVER]
"""
import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
SERVER = SOURCE / "tests" / "support" / "https_server.py"
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")

MANIFEST = {
    "version": "0.2.0",
    "notes": "Yeni sürüm",
    "pub_date": "2024-05-01T12:00:00Z",
    "platforms": {
        "linux-x86_64": {"url": "https://dl.korvaset.test/k.zip", "signature": "x" * 400},
        "windows-x86_64-nsis": {"url": "https://dl.korvaset.test/k.exe", "signature": "y" * 400},
    },
}


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_pki(d):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-keyout", d / "ca.key", "-out", d / "ca.pem", "-subj", "/CN=bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    (d / "ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                           "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d / "server.key", "-out", d / "server.csr", "-subj", "/CN=bench")
    openssl("x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
            "-CAcreateserial", "-days", "2", "-out", d / "server.pem", "-extfile", d / "ext")
    # curl gets what the updater trusts: the system store plus the test CA.
    bundle = d / "bundle.pem"
    bundle.write_bytes(SYSTEM_BUNDLE.read_bytes() + (d / "ca.pem").read_bytes())
    return bundle


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(SOURCE / "build" / "test"))
    p.add_argument("--runs", type=int, default=50)
    p.add_argument("--baseline", help="another build's check_latency_driver, timed alike")
    a = p.parse_args()
    driver = Path(a.build) / "bench" / "check_latency_driver"
    if not driver.exists():
        sys.exit(f"build {driver} first (cmake --build --preset test --target check_latency_driver)")

    d = Path(tempfile.mkdtemp(prefix="korvaset-bench-"))
    server = None
    try:
        bundle = make_pki(d)
        (d / "routes.json").write_text(json.dumps(
            {"/indir/masaustu.json": {"body": json.dumps(MANIFEST),
                                      "headers": {"Content-Type": "application/json"}}}))
        server = subprocess.Popen(
            ["/usr/bin/python3", str(SERVER), "--cert", d / "server.pem", "--key", d / "server.key",
             "--routes", d / "routes.json", "--log", d / "log.jsonl"],
            stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        url = f"https://127.0.0.1:{port}/indir/masaustu.json"
        env = {"KORVASET_TEST_CA_FILE": str(d / "ca.pem"), "PATH": "/usr/bin:/bin"}
        check = [str(driver), url]
        fetch = ["curl", "-sS", "--fail", "--cacert", str(bundle), "-o", "/dev/null",
                 "-H", "Accept: application/json", url]

        baseline = [a.baseline, url] if a.baseline else None
        for _ in range(3):  # warm the page cache and the server
            timed(check, env)
            timed(fetch, env)
            if baseline:
                timed(baseline, env)
        checks, fetches, baselines = [], [], []
        for _ in range(a.runs):  # interleaved, so drift hits all alike
            checks.append(timed(check, env))
            fetches.append(timed(fetch, env))
            if baseline:
                baselines.append(timed(baseline, env))

        def in_process_ms(program):
            out = subprocess.run([program, url, str(a.runs)], check=True, env=env,
                                 capture_output=True, text=True).stdout.split()
            return statistics.median(int(x) for x in out) / 1000

        check_ms = statistics.median(checks) * 1000
        curl_ms = statistics.median(fetches) * 1000
        print(f"runs: {a.runs}")
        print(f"update check, one process per check: median {check_ms:.2f} ms")
        print(f"curl, one process per fetch:         median {curl_ms:.2f} ms")
        print(f"ratio check/curl: {check_ms / curl_ms:.2f} (target <= 1.5)")
        print(f"update check inside one process:     median {in_process_ms(str(driver)):.2f} ms")
        if baseline:
            base_ms = statistics.median(baselines) * 1000
            print(f"baseline check, one process per check: median {base_ms:.2f} ms "
                  f"({a.baseline})")
            print(f"baseline check inside one process:   median "
                  f"{in_process_ms(a.baseline):.2f} ms")
            print(f"ratio check/baseline: {check_ms / base_ms:.2f}")
        return 0 if check_ms <= 1.5 * curl_ms else 1
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
