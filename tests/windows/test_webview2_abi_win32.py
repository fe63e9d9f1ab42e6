"""The backend's own WebView2 declarations (src/framework/win32/webview2_abi.hpp) held against
Microsoft's SDK header: every declared method in its SDK vtable slot, the SDK's parameter types,
and the SDK's interface ids, enumerators, loader entry points and target browser version. The
check program is generated from our header at build time (tests/webview2/abi_check_gen.py)."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "src/framework/win32/webview2_abi.hpp"


def test_our_declarations_match_the_sdk(wine, build_dir, webview2_sdk):
    result = wine.run(build_dir / "abi_check.exe")
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert out.startswith("OK "), out


def build_check(tmp_path, sdk, header_text):
    """The check made from `header_text` instead of our header, compiled here."""
    compiler = shutil.which("x86_64-w64-mingw32-g++-posix")
    if not compiler:
        pytest.skip("the mingw-w64 compiler is needed to build a check of a changed header")
    include = tmp_path / "include"
    (include / "framework/win32").mkdir(parents=True)
    (include / "framework/win32/webview2_abi.hpp").write_text(header_text)
    (include / "EventToken.h").write_text("#include <eventtoken.h>\n")
    source = tmp_path / "abi_check.cpp"
    subprocess.run([sys.executable, str(ROOT / "tests/webview2/abi_check_gen.py"),
                    str(include / "framework/win32/webview2_abi.hpp"), str(sdk), str(source)],
                   check=True)
    exe = tmp_path / "abi_check.exe"
    subprocess.run([compiler, "-std=c++23", "-w", "-DUNICODE", "-D_UNICODE", "-DNOMINMAX",
                    "-DWIN32_LEAN_AND_MEAN", "-isystem", str(include), "-isystem", str(sdk),
                    "-I", str(ROOT / "tests/webview2"), "-I", str(include), str(source),
                    "-o", str(exe), "-static"], check=True)
    return exe


# A header that went wrong in each of the ways the check exists for, with what it must say. One
# build holds them all, since building a check takes a while.
BROKEN = [
    ("  KV_WV2_UNUSED(remove_HistoryChanged);\n", "",  # shifts every later slot
     "ICoreWebView2::add_NavigationCompleted: vtable slot 14, the SDK has 15"),
    ("get_State(COREWEBVIEW2_DOWNLOAD_STATE* downloadState)", "get_State(int* downloadState)",
     "ICoreWebView2DownloadOperation::get_State: parameter 1 differs"),
    ("USER_PAUSED = 28", "USER_PAUSED = 29",
     "COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON::COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_PAUSED"),
    # A handler made from the wrong event's arguments, and a mistyped interface id.
    ("EventHandler<ICoreWebView2NavigationCompletedEventArgs>",
     "EventHandler<ICoreWebView2NavigationStartingEventArgs>",
     "ICoreWebView2NavigationCompletedEventHandler::Invoke: parameter 2 differs"),
    ("0xd33a35bf, 0x1c49", "0xd33a35be, 0x1c49",
     "ICoreWebView2NavigationCompletedEventHandler: interface id differs"),
]


def test_wrong_declarations_are_named_first_one_first(wine, webview2_sdk, tmp_path):
    text = HEADER.read_text()
    for old, new, _ in BROKEN:
        assert old in text
        text = text.replace(old, new, 1)
    result = wine.run(build_check(tmp_path, webview2_sdk, text))
    out = result.stdout.decode()
    assert result.returncode == 1, out
    for _, _, said in BROKEN:
        assert f"MISMATCH {said}" in out, out
    assert f"FIRST MISMATCH {BROKEN[0][2]}" in out, out
