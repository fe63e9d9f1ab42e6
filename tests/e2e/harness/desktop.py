"""A private X display with a real window manager and a private session bus, plus a private
user (temporary HOME with XDG folders) whose default handlers are recorders."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Processes:
    """Starts processes in their own process groups and ends them all, whatever happens."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs.clear()


class Display:
    """Xvfb + openbox on a display number of its own."""

    def __init__(self, procs, width=1920, height=1200, dpi=96):
        # Other test runs share this machine; a display that comes up broken is given up and
        # another one started, rather than failing every test of the session.
        errors = []
        for _ in range(3):
            try:
                self._start(procs, width, height, dpi)
                return
            except RuntimeError as e:
                errors.append(str(e))
                for p in (getattr(self, "wm", None), getattr(self, "xvfb", None)):
                    if p is not None and p.poll() is None:
                        p.terminate()
                        p.wait()
        raise RuntimeError("no display: " + " | ".join(errors))

    def _start(self, procs, width, height, dpi):
        self.wm = None
        log = tempfile.TemporaryFile()

        def failed(what):
            log.seek(0)
            return RuntimeError(f"{what}: {log.read().decode(errors='replace').strip()}")

        # Xvfb picks the number itself and takes it atomically: choosing a free-looking number
        # first races with other test runs, whose window manager may then land on (and later
        # leave) this display.
        read_end, write_end = os.pipe()
        try:
            self.xvfb = procs.start(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-dpi", str(dpi)],
                pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
            os.close(write_end)
            write_end = None
            number = b""
            deadline = time.time() + 20
            # The number and its newline may come in separate writes; Xvfb gives up if the
            # reading end is gone before the newline.
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.time()))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    raise failed("Xvfb did not start")
                number += chunk
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.number = int(number)
        self.name = f":{self.number}"
        env = dict(os.environ, DISPLAY=self.name)
        self.wm = procs.start(["openbox", "--sm-disable"], env=env, stdout=log,
                              stderr=subprocess.STDOUT)
        # openbox is ready once it has claimed the _NET_SUPPORTING_WM_CHECK property.
        deadline = time.time() + 30
        while True:
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True)
            if "window id" in r.stdout:
                return
            if self.wm.poll() is not None or self.xvfb.poll() is not None or \
                    time.time() > deadline:
                raise failed(f"the window manager did not start on {self.name}")
            time.sleep(0.05)


class User:
    """A temporary HOME with XDG folders, a session bus, and recorders as default handlers."""

    SCHEMES = ["http", "https", "mailto", "tel"]

    def __init__(self, procs, display, root=None):
        self.root = Path(root or tempfile.mkdtemp(prefix="korvaset-e2e-"))
        self.home = self.root / "home"
        self.data = self.home / ".local/share"
        self.config = self.home / ".config"
        self.cache = self.home / ".cache"
        self.runtime = self.root / "run"
        for d in (self.data, self.config, self.cache, self.home / "Downloads"):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.opened_log = self.root / "opened.jsonl"
        self.revealed_log = self.root / "revealed.jsonl"
        self._install_recorder()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "USER": os.environ.get("USER", "root"),
            "LANG": "C.UTF-8",
            "DISPLAY": display.name,
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_DIRS": f"{self.data}:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "XDG_DOWNLOAD_DIR": str(self.home / "Downloads"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        bus = procs.start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                           "--nopidfile"], env=self.env, stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _install_recorder(self):
        apps = self.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        recorder = HERE / "recorder.py"
        mimes = ";".join(f"x-scheme-handler/{s}" for s in self.SCHEMES) + ";inode/directory;"
        (apps / "korvaset-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={sys.executable} {recorder} {self.opened_log} %u\n"
            f"MimeType={mimes}\nNoDisplay=true\n")
        lines = ["[Default Applications]"]
        lines += [f"x-scheme-handler/{s}=korvaset-recorder.desktop" for s in self.SCHEMES]
        lines.append("inode/directory=korvaset-recorder.desktop")
        text = "\n".join(lines) + "\n"
        (self.config / "mimeapps.list").write_text(text)
        (apps / "mimeapps.list").write_text(text)

    def start_file_manager(self, procs):
        """A stand-in org.freedesktop.FileManager1 that records ShowItems calls."""
        p = procs.start([sys.executable, str(HERE / "filemanager.py"), str(self.revealed_log)],
                        env=self.env, stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("file manager stand-in did not start")
        return p

    @staticmethod
    def _read_jsonl(path):
        if not path.exists():
            return []
        return [json.loads(l) for l in path.read_text().splitlines() if l.strip()]

    def opened(self):
        """Addresses handed to the default handlers so far."""
        return [r["args"][0] if r["args"] else "" for r in self._read_jsonl(self.opened_log)]

    def revealed(self):
        return self._read_jsonl(self.revealed_log)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
