"""A stand-in installer, program or default handler for the Wine tests: a small Windows program,
compiled at test time, that writes the arguments it was started with (UTF-8, each ending with a
zero byte) to the file named by KORVASET_RECORDER_LOG, and with KORVASET_RECORDER_LINGER set keeps
running until killed. The appending kind adds one line per start instead, for handlers that may be
started several times."""
import os
import shutil
import subprocess
import time

import pytest

RECORDER = r"""
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>

/* Packaging stamps the installer kind here, as in the shell. */
__attribute__((used)) static const char installer_kind[] = "KORVASET_INSTALLER_KIND:---";
/* variant() writes a text here, so that copies differ as two versions of a program do. */
__attribute__((used)) static const char variant[] = "KORVASET_RECORDER_VARIANT:________________";

int wmain(void) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  const wchar_t* log = _wgetenv(L"KORVASET_RECORDER_LOG");
  char line[16384];
  int used = 0;
  for (int i = 1; i < count; ++i) {
    /* each argument ends with its zero byte */
    used += WideCharToMultiByte(CP_UTF8, 0, args[i], -1, line + used, sizeof line - used - 1,
                                NULL, NULL);
  }
#ifdef APPEND
  line[used++] = '\n';
  /* One write per start, so handlers started at the same time do not mix their lines. */
  HANDLE out = log ? CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL)
                   : INVALID_HANDLE_VALUE;
  DWORD written;
  if (out != INVALID_HANDLE_VALUE) {
    WriteFile(out, line, used, &written, NULL);
    CloseHandle(out);
  }
#else
  FILE* out = log ? _wfopen(log, L"wb") : NULL;
  if (out) {
    fwrite(line, 1, used, out);
    fclose(out);
  }
#endif
  /* A program that keeps running, as a shell the user has open. */
  if (_wgetenv(L"KORVASET_RECORDER_LINGER")) Sleep(INFINITE);
  return 0;
}
"""


VARIANT = b"KORVASET_RECORDER_VARIANT:"
VARIANT_LENGTH = 16


def variant(recorder, text, exe):
    """A copy of `recorder` at `exe` that differs from it (and from copies of other texts) by
    `text` only."""
    data = recorder.read_bytes()
    at = data.index(VARIANT) + len(VARIANT)
    mark = text.encode().ljust(VARIANT_LENGTH, b"_")
    assert len(mark) == VARIANT_LENGTH
    exe.write_bytes(data[:at] + mark + data[at + VARIANT_LENGTH:])
    return exe


def build(exe, append=False, ballast_mb=0):
    """Compiles the recorder as `exe`; skips the test without the mingw-w64 compiler. With
    `ballast_mb`, the program carries that many megabytes of random data in a section of its
    own, so that it is as large as a real program and as slow to write (and to unpack: random
    data does not compress)."""
    compiler = shutil.which("x86_64-w64-mingw32-gcc-posix")
    if not compiler:
        pytest.skip("the mingw-w64 compiler is needed to make the recorder")
    source = exe.with_suffix(".c")
    text = RECORDER
    if ballast_mb:
        ballast = exe.with_suffix(".ballast")
        ballast.write_bytes(os.urandom(ballast_mb << 20))
        text += (f'__asm__(".section .ballast,\\"dr\\"\\n.incbin \\"{ballast}\\"\\n'
                 '.text");\n')
    source.write_text(text)
    subprocess.run([compiler, "-municode", "-O2", *(["-DAPPEND"] if append else []),
                    "-o", str(exe), str(source), "-lshell32"], check=True)
    return exe


@pytest.fixture
def recorder(tmp_path):
    """The recorder as "Korvaset-0.2.0-installer.exe" in the test's own folder."""
    return build(tmp_path / "Korvaset-0.2.0-installer.exe")


def recorded(log, timeout=60):
    """The arguments the recorder wrote to `log`, once it has run."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if log.exists() and log.stat().st_size:
            return [a.decode("utf-8") for a in log.read_bytes().split(b"\0")[:-1]]
        time.sleep(0.2)
    raise AssertionError("the installer never ran")


def started(log):
    """The argument lists an appending recorder wrote to `log` so far, one per start."""
    if not log.exists():
        return []
    return [[a.decode("utf-8") for a in line.split(b"\0")[:-1]]
            for line in log.read_bytes().split(b"\n") if line]
