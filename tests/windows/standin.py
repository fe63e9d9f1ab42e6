"""The stand-in WebView2 runtime (tests/webview2/standin, built into build/windows-test/standin)
as the Wine tests use it: its record of the program's calls, the command file through which a
test fires runtime events, and the two ways it can be installed — WebView2Loader.dll beside the
program, or the runtime's client library registered the way the Evergreen runtime is."""
import base64
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_VERSION = "130.0.2849.80"
LOCAL = "http://korvaset.localhost"
# What the shell gives the runtime: the default browser arguments and a browser version.
BROWSER_ARGUMENTS = ("--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"
                     " --autoplay-policy=no-user-gesture-required")
TARGET_VERSION = "144.0.3719.77"


def dll(build_dir):
    """The stand-in DLL of the build; skips the test when the build has none."""
    path = build_dir / "standin/WebView2Loader.dll"
    if not path.exists():
        pytest.skip(f"{build_dir} has no stand-in runtime (make windows-test)")
    return path


class StandIn:
    """One run's record (calls.jsonl) and commands (commands.jsonl), in `folder`."""

    def __init__(self, wine, folder, version=DEFAULT_VERSION, faults=(), runtime=""):
        self.wine = wine
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.calls = self.folder / "calls.jsonl"
        self.commands = self.folder / "commands.jsonl"
        self.version = version
        self.faults = faults
        self.runtime = runtime
        self.next_id = 1

    def env(self):
        return {"KORVASET_STANDIN_DIR": self.wine.windows_path(self.folder),
                "KORVASET_STANDIN_VERSION": self.version,
                "KORVASET_STANDIN_FAULTS": ",".join(self.faults),
                "KORVASET_STANDIN_RUNTIME": self.runtime}

    def records(self):
        if not self.calls.exists():
            return []
        text = self.calls.read_bytes().decode("utf-8", "replace")
        # A record still being written has no line feed yet: it is read next time.
        lines = text.split("\n")[:-1]
        return [json.loads(line) for line in lines if line.strip()]

    def calls_of(self, name):
        return [r for r in self.records() if r.get("call") == name]

    def violations(self):
        return [r["violation"] for r in self.records() if "violation" in r]

    def wait_for(self, predicate, timeout=60, what="the stand-in record"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [r for r in self.records() if predicate(r)]
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; record: {self.records()[-20:]}")

    def ready(self, timeout=90):
        """The first document the program asked for (its start page), once it has loaded."""
        return self.wait_for(lambda r: r.get("event") == "NavigationStarting" and "document" in r,
                             timeout, "the first page")

    def do(self, what, timeout=30, **fields):
        """Fires one event (see events.cpp) on the program's UI thread; returns its outcome."""
        command_id = self.next_id
        self.next_id += 1
        with open(self.commands, "a") as f:
            f.write(json.dumps({"id": command_id, "do": what, **fields}) + "\n")
        return self.wait_for(lambda r: r.get("done") == command_id, timeout, f"command {what}")

    def exit_record(self, timeout=30):
        return self.wait_for(lambda r: r.get("event") == "exit", timeout, "the program's exit")


def body(answer):
    return base64.b64decode(answer["body"])


def headers(answer):
    """The header lines of a served answer as a dict."""
    lines = [h for h in answer["headers"].split("\r\n") if h]
    return dict(line.split(": ", 1) for line in lines)


def program_beside(build_dir, folder, installer_kind=None):
    """korvaset.exe of the build copied into `folder` with the stand-in as WebView2Loader.dll;
    stamped with `installer_kind` (tools/stamp_installer_kind.py) when one is given."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(dll(build_dir), folder / "WebView2Loader.dll")
    return program(build_dir, folder, installer_kind)


def program(build_dir, folder, installer_kind=None):
    """korvaset.exe of the build copied into `folder`, stamped with `installer_kind` if given."""
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "korvaset.exe"
    if installer_kind is None:
        shutil.copy(build_dir / "korvaset.exe", exe)
    else:
        subprocess.run([sys.executable, str(ROOT / "tools/stamp_installer_kind.py"),
                        str(build_dir / "korvaset.exe"), installer_kind, "--out", str(exe)],
                       check=True, capture_output=True)
    return exe
