"""Fixtures for the Windows program under Wine: the display of the end-to-end harness, one
fresh WINEPREFIX per test session (made here, removed afterwards) and the built .exe files.
Without a Windows build or without Wine every test here is skipped, saying why."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))

from harness.desktop import Display, Processes  # noqa: E402
from harness.net import Network  # noqa: E402

# The test build (test-only switches, drivers) and the product build (what ships).
BUILD = Path(os.environ.get("KORVASET_WINDOWS_BUILD_DIR", ROOT / "build/windows-test"))
PRODUCT = Path(os.environ.get("KORVASET_WINDOWS_PRODUCT_DIR", ROOT / "build/windows"))


def _tree(folder, how):
    """`folder` when it holds a Windows build and Wine is there; otherwise the test is skipped."""
    if not shutil.which("wine"):
        pytest.skip("wine is not installed (scripts/bootstrap --windows)")
    if not (folder / "korvaset.exe").exists():
        pytest.skip(f"no Windows build in {folder} ({how})")
    return folder


@pytest.fixture(scope="session")
def build_dir():
    return _tree(BUILD, "make windows-test")


@pytest.fixture(scope="session")
def product_dir():
    return _tree(PRODUCT, "make windows")


def configured_version(tree):
    """The KORVASET_VERSION a build tree was configured with."""
    cache = (tree / "CMakeCache.txt").read_text()
    return re.search(r"^KORVASET_VERSION:STRING=(.*)$", cache, re.M).group(1)


def numeric_version(version):
    """The four-part form of Windows version blocks: the three numbers, then 0."""
    return ".".join(re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups()) + ".0"


@pytest.fixture(scope="session")
def session_procs():
    procs = Processes()
    yield procs
    procs.stop_all()


@pytest.fixture(scope="session")
def display(session_procs, build_dir):
    return Display(session_procs)


class Wine:
    """A private Wine prefix on the test display; programs run with WINEDEBUG=-all."""

    def __init__(self, display):
        self.root = Path(tempfile.mkdtemp(prefix="korvaset-wine-"))
        self.prefix = self.root / "prefix"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.root),
            "LANG": "C.UTF-8",
            "DISPLAY": display.name,
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEARCH": "win64",
            # No Mono/Gecko install prompts while the prefix is made.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        }
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)

    def find_window(self, title, timeout=60):
        """The X window id of a top-level window titled exactly `title`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(["xdotool", "search", "--name", f"^{title}$"],
                               env={"DISPLAY": self.env["DISPLAY"]}, capture_output=True,
                               text=True)
            if r.stdout.strip():
                return r.stdout.split()[0]
            time.sleep(0.2)
        raise AssertionError(f"no window titled {title!r}")

    def windows_path(self, path):
        """The Z: drive maps the Unix root in a default prefix."""
        return "Z:" + str(path).replace("/", "\\")

    def start(self, procs, exe, args=(), env=None, cwd=None, **kw):
        return procs.start(["wine", str(exe), *args], env={**self.env, **(env or {})},
                           cwd=cwd, **kw)

    def run(self, exe, args=(), env=None, cwd=None, timeout=60):
        return subprocess.run(["wine", str(exe), *args], env={**self.env, **(env or {})},
                              cwd=cwd, capture_output=True, timeout=timeout)

    def call(self, exe, args=(), env=None, timeout=120):
        """Runs a program to its end and returns its exit code, holding no pipe: Wine's own
        helper processes, started by whichever program first needs them, would keep a pipe open
        long after that program has ended."""
        return subprocess.run(["wine", str(exe), *args], env={**self.env, **(env or {})},
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="session")
def wine(display):
    w = Wine(display)
    yield w
    w.close()


@pytest.fixture
def procs():
    p = Processes()
    yield p
    p.stop_all()


@pytest.fixture
def network(tmp_path):
    """The end-to-end harness's loopback HTTPS site, its proxy and the run's test CA."""
    net = Network(tmp_path / "net")
    yield net
    net.stop()


@pytest.fixture(scope="session")
def webview2_sdk(build_dir):
    """The WebView2 SDK folder the test build was made with; without it, the test is skipped
    with the build's one-line reason."""
    note = build_dir / "webview2-sdk.txt"
    if not note.exists():
        pytest.skip(f"{build_dir} predates the WebView2 tests (make windows-test)")
    state, _, detail = note.read_text().strip().partition(" ")
    if state != "present":
        pytest.skip(detail)
    return Path(detail)


@pytest.fixture(scope="session")
def url_handlers(wine, tmp_path_factory):
    """An appending recorder (recorder.py) as the prefix's handler of http, https, mailto and tel
    addresses: each address handed to the system lands as a line in the file named by
    KORVASET_RECORDER_LOG in the environment of the program that handed it over."""
    from recorder import build
    folder = tmp_path_factory.mktemp("handlers")
    exe = build(folder / "handler.exe", append=True)
    script = folder / "register.bat"
    command = f'\\"{wine.windows_path(exe)}\\" \\"%%1\\"'
    script.write_text("\r\n".join(
        f'reg add "HKEY_CLASSES_ROOT\\{scheme}\\shell\\open\\command" /ve /d "{command}" /f'
        for scheme in ("http", "https", "mailto", "tel")) + "\r\n")
    result = wine.run("cmd", ["/c", wine.windows_path(script)], timeout=120)
    assert result.returncode == 0, result
    return exe


@pytest.fixture
def browser(wine, tmp_path):
    """The recorder as the system's handler of https addresses, for this test only; yields the
    file it writes the addresses it is given to."""
    from recorder import build
    exe = build(tmp_path / "browser.exe")
    key = r"HKEY_CLASSES_ROOT\https\shell\open\command"
    before = wine.run("reg", ["query", key, "/ve"]).stdout.decode("utf-8", "replace")
    previous = before.split("REG_SZ", 1)[1].strip() if "REG_SZ" in before else None
    set_to = f'"{wine.windows_path(exe)}" "%1"'
    assert wine.run("reg", ["add", key, "/ve", "/d", set_to, "/f"]).returncode == 0
    yield tmp_path / "browser.log"
    if previous is not None:
        wine.run("reg", ["add", key, "/ve", "/d", previous, "/f"])
