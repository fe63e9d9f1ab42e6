"""Helpers of the installer tests: packages made from any program with the product's packaging
step (tools/package_windows.py), the user's folders and registry in the Wine prefix, the WebView2
runtime's registration, and waiting for installers that return before they are done."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "tools/package_windows.py"

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.korvaset.masaustu"
PRODUCT_KEY = r"HKCU\Software\korvaset\Korvaset"
RUNTIME_KEY = r"Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
MACHINE_UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
USER_UNINSTALL = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def require_tools(*tools):
    for tool in tools:
        if not shutil.which(tool):
            pytest.skip(f"{tool} is needed to build the packages (scripts/bootstrap)")


def packages(folder, program, version, kinds=("nsis", "msi"), build_dir=None, wait_seconds=30,
             signing=(), test_stops=False, guard=None):
    """Korvaset's installer and MSI for `program`, made as the build makes them (with the
    update guard `guard` beside the program when one is named); with `test_stops`, installers
    that stop where KORVASET_TEST_INSTALLER_STOP says (tests only)."""
    require_tools("makensis", "wixl", "x86_64-w64-mingw32-strip")
    made = {}
    for kind in kinds:
        command = [sys.executable, str(PACKAGE), kind, "--program", str(program), "--version",
                   version, "--out", str(folder), "--wait-seconds", str(wait_seconds), *signing]
        if guard:
            command += ["--guard", str(guard)]
        if test_stops:
            command.append("--test-stops")
        if kind == "msi":
            command += ["--msi-actions", str(build_dir / "korvaset_msi_actions.dll")]
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
        made[kind] = Path(result.stdout.strip().splitlines()[-1])
    return made


class User:
    """The Wine user's folders, as the installers see them."""

    def __init__(self, wine):
        users = [p for p in (wine.prefix / "drive_c/users").iterdir()
                 if p.name not in ("Public", "public")]
        assert len(users) == 1, users
        self.profile = users[0]
        self.local = self.profile / "AppData/Local"
        self.install = self.local / "Programs/Korvaset"
        self.data = self.local / "com.korvaset.masaustu"
        # What the program keeps of updates (update-state.json), beside its web view data.
        self.update_state = self.local / "com.korvaset.masaustu-update"
        self.start_menu = self.profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
        self.desktop = self.profile / "Desktop"

    def program_path(self):
        """The installed program's Windows path, as Wine names the processes that run it."""
        return (f"C:\\users\\{self.profile.name}\\AppData\\Local\\Programs\\Korvaset"
                "\\korvaset.exe")

    def shortcuts(self):
        return {"start menu": (self.start_menu / "Korvaset.lnk").exists(),
                "desktop": (self.desktop / "Korvaset.lnk").exists()}


def reg_tree(wine, key):
    """{key: {name: text or number}} of a registry key and its subkeys, keys spelled as `reg
    export` spells them; {} when the key is absent. Read through one `reg export`, whose file
    is UTF-16 (what `reg query` prints is in the console's code page)."""
    with tempfile.TemporaryDirectory() as folder:
        exported = Path(folder) / "key.reg"
        if wine.run("reg", ["export", key, wine.windows_path(exported), "/y"]).returncode != 0:
            return {}
        text = exported.read_bytes().decode("utf-16")
    tree = {}
    values = None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            values = tree.setdefault(line[1:-1].lower(), {})
            continue
        match = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if values is None or not match:
            continue
        name, value = unescape(match.group(1)), match.group(2)
        if value.startswith("dword:"):
            values[name] = int(value[6:], 16)
        elif value.startswith('"'):
            values[name] = unescape(value[1:-1])
    return tree


def clean_installation(wine, user):
    """No Korvaset installed (by either package), no user data, no runtime registered."""
    for code in msi_products(wine):
        wine.call("msiexec", ["/x", code, "/quiet"], timeout=180)
    assert msi_products(wine) == {}
    for folder in (user.install, user.data, user.update_state, user.profile / "Özel"):
        shutil.rmtree(folder, ignore_errors=True)
    for shortcut in (user.start_menu / "Korvaset.lnk", user.desktop / "Korvaset.lnk"):
        shortcut.unlink(missing_ok=True)
    for key in (UNINSTALL_KEY, PRODUCT_KEY, "HKCU\\" + RUNTIME_KEY):
        reg_delete(wine, key)


def prefix_processes(wine, chosen):
    """{pid: arguments} of the processes of this Wine prefix whose Windows program (lower case)
    `chosen` accepts. Wine gives each process the Windows program and arguments as its Unix
    command line."""
    found = {}
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            argv = proc.joinpath("cmdline").read_bytes().split(b"\0")
            environ = proc.joinpath("environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={wine.prefix}".encode() not in environ:
            continue
        if argv and chosen(argv[0].decode("utf-8", "replace").lower()):
            found[int(proc.name)] = [a.decode("utf-8", "replace") for a in argv[1:] if a]
    return found


def programs_running(wine, program):
    """{pid: arguments} of the processes of this Wine prefix that run `program` (a Windows path)."""
    return prefix_processes(wine, lambda running: running == program.lower())


def guards_running(wine):
    """{pid: arguments} of the update guards of this Wine prefix: the copies the shell starts
    from folders of their own in the user's temporary folder."""
    return prefix_processes(wine, lambda running: "\\korvaset-update-guard-" in running
                            and running.endswith("\\korvaset-update-guard.exe"))


def end_programs(wine, program):
    """Ends, by pid, the processes of this Wine prefix that run `program` (a Windows path)."""
    for pid in programs_running(wine, program):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not programs_running(wine, program), what=f"{program} to end")


def reg_values(wine, key):
    """The values of one registry key, or None when the key is absent."""
    return reg_tree(wine, key).get(section_name(key).lower())


def section_name(key):
    """A key as `reg export` writes it: the root spelled out."""
    roots = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE",
             "HKCR": "HKEY_CLASSES_ROOT"}
    root, _, rest = key.partition("\\")
    return roots.get(root, root) + "\\" + rest


def unescape(text):
    return re.sub(r"\\(.)", r"\1", text)


def reg_delete(wine, key):
    wine.run("reg", ["delete", key, "/f"])


def msi_products(wine):
    """{product code: values} of every Korvaset that Windows Installer has registered. Windows
    writes a per-user install's entry under HKCU; Wine 8 writes it under HKLM."""
    found = {}
    for root in (USER_UNINSTALL, MACHINE_UNINSTALL):
        for key, values in reg_tree(wine, root).items():
            code = re.search(r"\\(\{[0-9a-f-]+\})$", key)
            if code and values.get("DisplayName") == "Korvaset":
                found[code.group(1).upper()] = values
    return found


def only_msi_product(wine, timeout=120):
    """(code, values) of the one registered Korvaset, once there is one. Windows Installer removes
    the older version of an update before it installs the new one; Wine's msiexec does it last,
    after it has started the new program."""
    wait_until(lambda: len(msi_products(wine)) == 1, timeout, "one registered Korvaset")
    [(code, values)] = msi_products(wine).items()
    return code, values


def register_runtime(wine, version="120.0.2210.91"):
    assert wine.run("reg", ["add", "HKCU\\" + RUNTIME_KEY, "/v", "pv", "/d", version,
                            "/f"]).returncode == 0


def unregister_runtime(wine):
    reg_delete(wine, "HKCU\\" + RUNTIME_KEY)


def wait_until(condition, timeout=60, what="the condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


# The installer's windows: its pages (Modern UI ends their title with a space) and its messages.
INSTALLER_TITLE = r"Korvaset Kurulumu ?"


def windows_titled(display, pattern):
    """The visible windows whose whole title matches the regular expression `pattern`."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{pattern}$"],
                       env={"DISPLAY": display.name}, capture_output=True, text=True)
    return r.stdout.split()


def find_window(display, pattern, timeout=60):
    found = []
    wait_until(lambda: found.extend(windows_titled(display, pattern)) or found, timeout,
               f"a window titled {pattern!r}")
    return found[0]


def press(display, window, *keys):
    env = {"DISPLAY": display.name}
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env, capture_output=True)
    subprocess.run(["xdotool", "key", *keys], env=env)


def answer_prompt(display, title, program, key="Return", tries=20):
    """Presses `key` on the visible window titled `title` until that window has gone or `program`
    (a Popen) has ended. Wine creates a dialog before it maps it, so a window found by name alone
    may not be on the screen yet: waiting for it to be visible first keeps an unmapped prompt
    from being taken for an answered one. The dialog may also take a moment to take the focus,
    hence the repeats."""
    window = find_window(display, title)

    def answered():
        return program.poll() is not None or window not in windows_titled(display, title)

    for _ in range(tries):
        if answered():
            return
        press(display, window, key)
        for _ in range(10):
            if answered():
                return
            time.sleep(0.1)
    raise AssertionError(f"the window titled {title!r} stayed after {tries} presses of {key}")


def visible_titles(display_name):
    """The titles of the visible top-level windows: what a failing test saw on the screen."""
    env = {"DISPLAY": display_name}
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env,
                         capture_output=True, text=True).stdout.split()
    return [subprocess.run(["xdotool", "getwindowname", i], env=env, capture_output=True,
                           text=True).stdout.strip() for i in ids]


def version_block(exe):
    """The text fields and the numeric product version of a Windows file's version block."""
    raw = subprocess.run(["wrestool", "-x", "--raw", "--type=16", str(exe)],
                         capture_output=True, check=True).stdout
    text = raw.decode("utf-16-le", errors="replace")
    strings = dict(re.findall(r"(CompanyName|FileDescription|FileVersion|ProductName|"
                              r"ProductVersion)\x00+([^\x00]*)\x00", text))
    fixed = raw.index((0xFEEF04BD).to_bytes(4, "little"))
    pms, pls = (int.from_bytes(raw[fixed + o:fixed + o + 4], "little") for o in (16, 20))
    strings["numeric"] = f"{pms >> 16}.{pms & 0xFFFF}.{pls >> 16}.{pls & 0xFFFF}"
    return strings


def hand_off(wine, build_dir, args, env=None):
    """installer_driver.exe ARGS: the updater's installer start. Returns what it printed once it
    has ended; the installer it started runs on (and keeps no pipe of ours open)."""
    with tempfile.TemporaryFile() as sink:
        driver = subprocess.Popen(["wine", str(build_dir / "installer_driver.exe"), *args],
                                  env={**wine.env, **(env or {})}, stdout=sink,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        driver.wait(timeout=60)
        sink.seek(0)
        return sink.read().decode("utf-8").strip()

