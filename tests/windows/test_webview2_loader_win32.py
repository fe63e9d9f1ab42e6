"""The program's own WebView2 loader under Wine: without WebView2Loader.dll beside it, the program
finds the installed Evergreen runtime from the runtime's registration with its updater, the way
the real runtime is installed (per machine in the 32-bit or the 64-bit registry view, or per
user: the version "pv" and the folder "location" of the Clients key, the version folder named by
the ClientState key, the client library EBWebView\\x64\\EmbeddedBrowserWebView.dll in it). Here the
client library is the stand-in runtime. Every path ends in a window with a web view, or in the
runtime-missing dialog and exit code 101."""
import shutil
import subprocess

import pytest

from standin import LOCAL, StandIn, dll, program, program_beside

CLIENT = r"SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
STATE = r"SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
VERSION = "131.0.2903.146"

# Where a registration lives: registry root and view, and the folder its runtime is installed in.
PLACES = {
    "machine, 32-bit view": ("HKLM", "/reg:32", r"C:\Program Files (x86)\Microsoft\EdgeWebView\Application"),
    "machine, 64-bit view": ("HKLM", "/reg:64", r"C:\Program Files\Microsoft\EdgeWebView\Application"),
    "user": ("HKCU", "", r"{user}\AppData\Local\Microsoft\EdgeWebView\Application"),
}


def user_folder(wine):
    users = [p.name for p in (wine.prefix / "drive_c/users").iterdir() if p.name != "Public"]
    return f"C:\\users\\{users[0]}"


class Runtimes:
    """Installs the stand-in as the Evergreen runtime in the test's Wine prefix, and removes
    every registration and file again afterwards (the prefix is shared by the whole session)."""

    def __init__(self, wine, build_dir, folder):
        self.wine, self.build_dir, self.folder = wine, build_dir, folder
        self.undo = []

    def reg(self, lines):
        script = self.folder / f"reg{len(self.undo)}.bat"
        script.write_text("\r\n".join(lines) + "\r\n")
        result = self.wine.run("cmd", ["/c", self.wine.windows_path(script)], timeout=120)
        assert result.returncode == 0, result

    def install(self, place, version=VERSION, files=True, location=True, state=True):
        root, view, folder = PLACES[place]
        folder = folder.format(user=user_folder(self.wine))
        lines = [f'reg add "{root}\\{CLIENT}" /v pv /d "{version}" /f {view}',
                 f'reg add "{root}\\{CLIENT}" /v name /d "Microsoft Edge WebView2 Runtime" /f {view}']
        if location:
            lines.append(f'reg add "{root}\\{CLIENT}" /v location /d "{folder}" /f {view}')
        if state:
            lines.append(f'reg add "{root}\\{STATE}" /v EBWebView /d "{folder}\\{version}" /f {view}')
        self.reg(lines)
        self.undo.append([f'reg delete "{root}\\{CLIENT}" /f {view}',
                          f'reg delete "{root}\\{STATE}" /f {view}'])
        if files:
            unix = self.wine.prefix / "drive_c" / folder[3:].replace("\\", "/") / version
            library = unix / "EBWebView/x64/EmbeddedBrowserWebView.dll"
            library.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(dll(self.build_dir), library)
            self.undo.append(lambda: shutil.rmtree(unix, ignore_errors=True))

    def remove_all(self):
        for step in reversed(self.undo):
            if callable(step):
                step()
            else:
                script = self.folder / "unreg.bat"
                script.write_text("\r\n".join(step) + "\r\n")
                self.wine.run("cmd", ["/c", self.wine.windows_path(script)], timeout=120)
        self.undo.clear()


@pytest.fixture
def runtimes(wine, build_dir, webview2_sdk, tmp_path):
    dll(build_dir)
    r = Runtimes(wine, build_dir, tmp_path)
    yield r
    r.remove_all()


def start(wine, procs, build_dir, tmp_path, beside=False):
    si = StandIn(wine, tmp_path / "standin")
    folder = tmp_path / "program"
    exe = program_beside(build_dir, folder) if beside else program(build_dir, folder)
    si.proc = wine.start(procs, exe, env=si.env(), stderr=subprocess.PIPE)
    return si


def assert_web_view_through_the_client_library(si):
    first = si.ready()
    assert first["uri"] == f"{LOCAL}/index.html" and first["document"]["status"] == 200
    (arguments,) = si.calls_of("CreateWebViewEnvironmentWithOptionsInternal.arguments")
    assert (arguments["check_running_instance"], arguments["runtime_type"]) == (True, 0)
    (env,) = si.calls_of("CreateWebViewEnvironmentWithOptionsInternal")
    assert env["sta"] is True and env["user_data_folder"].endswith(r"\com.korvaset.masaustu")
    assert si.calls_of("CreateCoreWebView2EnvironmentWithOptions") == []
    assert si.violations() == []


@pytest.mark.parametrize("place", list(PLACES))
def test_the_installed_runtime_is_found_in_each_place(wine, procs, build_dir, runtimes, tmp_path,
                                                      place):
    runtimes.install(place)
    si = start(wine, procs, build_dir, tmp_path)
    assert_web_view_through_the_client_library(si)


def test_a_registration_without_location_names_its_folder_through_the_state_key(
        wine, procs, build_dir, runtimes, tmp_path):
    runtimes.install("machine, 32-bit view", location=False)
    si = start(wine, procs, build_dir, tmp_path)
    assert_web_view_through_the_client_library(si)


def test_an_absent_per_machine_version_leaves_the_per_user_runtime(wine, procs, build_dir,
                                                                    runtimes, tmp_path):
    # As the updater leaves it after a per-user install: "0.0.0.0" per machine, no files there.
    runtimes.install("machine, 32-bit view", version="0.0.0.0", files=False)
    runtimes.install("user")
    si = start(wine, procs, build_dir, tmp_path)
    assert_web_view_through_the_client_library(si)


def test_the_loader_beside_the_program_comes_first(wine, procs, build_dir, runtimes, tmp_path):
    runtimes.install("machine, 32-bit view")
    si = start(wine, procs, build_dir, tmp_path, beside=True)
    si.ready()
    assert len(si.calls_of("GetAvailableCoreWebView2BrowserVersionString")) == 1
    assert len(si.calls_of("CreateCoreWebView2EnvironmentWithOptions")) == 1
    assert si.calls_of("CreateWebViewEnvironmentWithOptionsInternal") == []


def dismiss_missing_runtime_dialog(wine, display, proc):
    wid = wine.find_window("Error")
    env = {"DISPLAY": display.name}
    for _ in range(20):
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, capture_output=True)
        subprocess.run(["xdotool", "key", "Return"], env=env)
        try:
            return proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
    raise AssertionError("the runtime-missing dialog did not close")


@pytest.mark.parametrize("registration", [
    dict(files=False),               # names a folder that is not there
    dict(version="85.0.564.40"),     # older than the loader accepts
    dict(version="0.0.0.0"),         # the updater's "not installed"
    dict(version=""),                # no version at all
    None,                            # no registration at all
])
def test_an_unusable_registration_is_a_missing_runtime(wine, procs, display, build_dir, runtimes,
                                                       tmp_path, registration):
    if registration is not None:
        runtimes.install("machine, 32-bit view", **registration)
    si = start(wine, procs, build_dir, tmp_path)
    assert dismiss_missing_runtime_dialog(wine, display, si.proc) == 101
    assert "Could not find the webview runtime" in si.proc.stderr.read().decode()
    assert si.records() == []  # the client library was never loaded
