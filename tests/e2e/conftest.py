"""Fixtures: one private display per test session; per test a private user, the loopback
network and a way to start the shell. Everything started is stopped, pass or fail."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness.desktop import Display, Processes, User  # noqa: E402
from harness.net import Network  # noqa: E402
from harness.shell import Shell  # noqa: E402

ARTIFACTS = Path(os.environ.get("KORVASET_BUILD_DIR", ".")) / "e2e-artifacts"


@pytest.fixture(scope="session")
def session_procs():
    procs = Processes()
    yield procs
    procs.stop_all()


@pytest.fixture(scope="session")
def display(session_procs):
    return Display(session_procs)


@pytest.fixture
def procs():
    p = Processes()
    yield p
    p.stop_all()


@pytest.fixture
def user(procs, display, tmp_path):
    u = User(procs, display, root=tmp_path / "user")
    yield u


@pytest.fixture
def network(tmp_path):
    n = Network(tmp_path / "net")
    yield n
    n.stop()


@pytest.fixture
def start_shell(procs, user, network):
    def start(**kw):
        return Shell(procs, user, network, **kw)
    return start


@pytest.fixture
def artifacts(request):
    d = ARTIFACTS / request.node.name
    d.mkdir(parents=True, exist_ok=True)
    return d
