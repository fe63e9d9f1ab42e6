"""With a loader DLL beside the program that reports a runtime, the shell gets past the runtime
check and fails only when the web view environment cannot be created: "Failed to setup app: …"
and exit code 101. The stand-in loader is compiled here, for this test only."""
import shutil
import subprocess

import pytest

STAND_IN = r"""
#include <windows.h>
#include <objbase.h>
#include <string.h>

__declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR folder, LPWSTR* version) {
  static const wchar_t text[] = L"120.0.2210.91";
  (void)folder;
  *version = (LPWSTR)CoTaskMemAlloc(sizeof text);
  memcpy(*version, text, sizeof text);
  return S_OK;
}

__declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR data, void* options, void* handler) {
  (void)folder; (void)data; (void)options; (void)handler;
  return E_FAIL;
}
"""


@pytest.fixture
def program_with_stand_in_loader(build_dir, tmp_path):
    compiler = shutil.which("x86_64-w64-mingw32-gcc-posix")
    if not compiler:
        pytest.skip("the mingw-w64 compiler is needed to make the stand-in loader")
    folder = tmp_path / "program"
    folder.mkdir()
    source = tmp_path / "loader.c"
    source.write_text(STAND_IN)
    subprocess.run([compiler, "-shared", "-O2", "-o", str(folder / "WebView2Loader.dll"),
                    str(source), "-lole32"], check=True)
    shutil.copy(build_dir / "korvaset.exe", folder / "korvaset.exe")
    return folder / "korvaset.exe"


def test_runtime_found_but_environment_fails_ends_in_failed_setup(wine,
                                                                   program_with_stand_in_loader):
    result = wine.run(program_with_stand_in_loader, timeout=120)
    assert result.returncode == 101, result
    assert b"Failed to setup app: failed to create the web view environment" in result.stderr, \
        result.stderr
