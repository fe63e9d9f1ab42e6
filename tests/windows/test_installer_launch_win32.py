"""The installer hand-off under Wine: ShellExecuteW ("open", shown) starts the installer with
exactly the NSIS parameter string's arguments; a file that cannot be started is an error. The
installer is a recorder compiled here that writes the arguments it received."""
import shutil
import subprocess
import time

import pytest

RECORDER = r"""
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(void) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  FILE* out = _wfopen(_wgetenv(L"KORVASET_RECORDER_LOG"), L"wb");
  for (int i = 1; i < count; ++i) {
    char text[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, text, sizeof text, NULL, NULL);
    fwrite(text, 1, n, out); /* each argument ends with its zero byte */
  }
  fclose(out);
  return 0;
}
"""


@pytest.fixture
def recorder(tmp_path):
    compiler = shutil.which("x86_64-w64-mingw32-gcc-posix")
    if not compiler:
        pytest.skip("the mingw-w64 compiler is needed to make the recorder")
    source = tmp_path / "recorder.c"
    source.write_text(RECORDER)
    exe = tmp_path / "Korvaset-0.2.0-installer.exe"
    subprocess.run([compiler, "-municode", "-O2", "-o", str(exe), str(source), "-lshell32"],
                   check=True)
    return exe


def recorded(log, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if log.exists() and log.stat().st_size:
            return [a.decode("utf-8") for a in log.read_bytes().split(b"\0")[:-1]]
        time.sleep(0.2)
    raise AssertionError("the installer never ran")


def test_nsis_update_starts_the_installer_with_its_arguments(wine, build_dir, recorder, tmp_path):
    log = tmp_path / "args.bin"
    shell_args = ["a", "b", "c d", "x/y", "İç"]
    result = wine.run(build_dir / "installer_driver.exe", [wine.windows_path(recorder), *shell_args],
                      env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    assert result.returncode == 0 and result.stdout.strip() == b"started", result
    assert recorded(log) == ["/P", "/UPDATE", "/R", "/ARGS", *shell_args]


def test_a_file_that_cannot_be_started_is_an_error(wine, build_dir, tmp_path):
    result = wine.run(build_dir / "installer_driver.exe",
                      [wine.windows_path(tmp_path / "missing.exe")])
    assert result.returncode == 1, result
    assert result.stdout.startswith(b"error: the installer could not be started"), result.stdout


def test_msiexec_comes_from_the_system_folder(wine, build_dir):
    result = wine.run(build_dir / "installer_driver.exe", ["--msiexec"])
    assert result.stdout.strip().lower() == b"c:\\windows\\system32\\msiexec.exe", result
