"""Fixtures for korvaset-release: the built program, the real minisign tool, and keys made for
the run. Passwords reach both programs the way scripts hand them over: minisign reads them from
its standard input, korvaset-release from --password-fd."""
import base64
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("KORVASET_RELEASE_BIN", ROOT / "build/test/korvaset-release"))
SCENARIOS = ROOT / "tests/data/update_scenarios"
# Without the test build's switches, unless a test sets them.
CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k not in ("KORVASET_TEST_UPDATE_PUBKEY", "KORVASET_TEST_MAX_PACKAGE_BYTES")}


@dataclass
class Ran:
    code: int
    out: str
    err: str

    @property
    def first_line(self):
        return self.out.splitlines()[0] if self.out else ""


def release(*args, password=None, cwd=None, env=None, timeout=120):
    """Runs korvaset-release; `password` goes through a pipe named by --password-fd; `env`
    adds to the environment."""
    args = [str(a) for a in args]
    pass_fds = ()
    read_end = None
    if password is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, password.encode() + b"\n")
        os.close(write_end)
        args += ["--password-fd", str(read_end)]
        pass_fds = (read_end,)
    try:
        p = subprocess.run([str(TOOL), *args], capture_output=True, text=True, cwd=cwd,
                           pass_fds=pass_fds, timeout=timeout, stdin=subprocess.DEVNULL,
                           env={**CLEAN_ENV, **(env or {})})
    finally:
        if read_end is not None:
            os.close(read_end)
    return Ran(p.returncode, p.stdout, p.stderr)


def minisign(*args, password=None, timeout=120):
    """Runs the minisign tool; it reads a password from its standard input when that is no
    terminal."""
    p = subprocess.run(["minisign", *[str(a) for a in args]], capture_output=True, text=True,
                       input=None if password is None else f"{password}\n{password}\n",
                       stdin=None if password is not None else subprocess.DEVNULL,
                       timeout=timeout)
    return Ran(p.returncode, p.stdout, p.stderr)


def setting_of(pub):
    """The KORVASET_UPDATE_PUBKEY form of a .pub file."""
    return base64.b64encode(Path(pub).read_bytes()).decode()


@pytest.fixture(scope="session")
def tool():
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built (cmake --build --preset test --target korvaset-release)")
    return TOOL


class Keys:
    """Unencrypted key pairs made by minisign -G -W, by name, in one folder."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)

    def pub(self, name):
        return self.folder / f"{name}.pub"

    def key(self, name):
        return self.folder / f"{name}.key"

    def make(self, name):
        if not self.key(name).exists():
            r = minisign("-G", "-W", "-p", self.pub(name), "-s", self.key(name))
            assert r.code == 0, r.err
        return self


@pytest.fixture(scope="session")
def keys(tmp_path_factory, tool):
    return Keys(tmp_path_factory.mktemp("keys")).make("release").make("other")
