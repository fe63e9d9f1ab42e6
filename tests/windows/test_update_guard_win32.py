"""The update guard under Wine, on real processes: it starts a stand-in installer (which starts the
installed program as the per-user installer's Exec does and ends with a chosen status), listens
on its named pipe to a stand-in new version, keeps a version that shows its first page, and puts
the previous version back from what the installer kept (update\\previous), tells the user's state
file, corrects the installer's registration and starts the previous version with the original
arguments when the new one fails."""
import json
import shutil
import subprocess

import pytest
from installers import UNINSTALL_KEY, end_programs, programs_running, reg_values, wait_until
from recorder import build, started, variant

PREVIOUS = "0.1.0"
NEXT = "0.2.0"
# The user's original arguments: one with a space, one beyond ASCII, one of the guard's spelling.
ARGUMENTS = ["iki kelime", "Çağla.txt", "--previous"]

# Started with its parameters as the shell hands them to the installer: it starts the program
# from KORVASET_FAKE_INSTALLER_PROGRAM with everything after /ARGS, as it is, then ends with the
# status in KORVASET_FAKE_INSTALLER_EXIT; with a failure status, it starts nothing.
INSTALLER = r"""
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(void) {
  const wchar_t* status = _wgetenv(L"KORVASET_FAKE_INSTALLER_EXIT");
  const int code = status ? _wtoi(status) : 0;
  if (code != 0) return code;
  const wchar_t* program = _wgetenv(L"KORVASET_FAKE_INSTALLER_PROGRAM");
  const wchar_t* args = wcsstr(GetCommandLineW(), L" /ARGS ");
  static wchar_t command[32768];
  _snwprintf(command, 32767, L"\"%ls\" %ls", program, args ? args + 7 : L"");
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi;
  /* As Windows Installer does: the program gets none of the installer's environment. */
  if (_wgetenv(L"KORVASET_FAKE_INSTALLER_DROPS_ENV"))
    SetEnvironmentVariableW(L"KORVASET_UPDATE_HEALTH", NULL);
  if (!CreateProcessW(program, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 90;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
"""

# The new version: reports on the channel as the shell does, then does what
# KORVASET_FAKE_NEW says: "paints" (and keeps running), "exits" (status 101), "crashes" (an access
# violation) or "hangs" (never paints).
NEW_PROGRAM = r"""
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static void say(HANDLE h, const char* text) {
  DWORD written;
  WriteFile(h, text, (DWORD)strlen(text), &written, NULL);
}

/* An unhandled fault ends the process with the fault's code, as it does where no debugger is
   set up (Wine's would otherwise hold the process and show its dialog). */
static LONG WINAPI end_with_fault(EXCEPTION_POINTERS* e) {
  (void)e;
  return EXCEPTION_EXECUTE_HANDLER;
}

int wmain(void) {
  SetUnhandledExceptionFilter(end_with_fault);
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(L"KORVASET_UPDATE_HEALTH", value, 1024);
  if (n == 0) {
    /* Started without it: the channel the guard named in the user's data, taken as the shell
       takes it. */
    wchar_t file[MAX_PATH];
    _snwprintf(file, MAX_PATH, L"%ls\\com.korvaset.masaustu-update\\health-channel",
               _wgetenv(L"LOCALAPPDATA"));
    FILE* f = _wfopen(file, L"r");
    char text[1024] = "";
    if (f) {
      fgets(text, sizeof text, f);
      fclose(f);
      DeleteFileW(file);
      text[strcspn(text, "\r\n")] = 0;
      n = (DWORD)MultiByteToWideChar(CP_UTF8, 0, text, -1, value, 1024);
      if (n) --n;
    }
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  if (n && n < 1024 && wcsncmp(value, L"path:", 5) == 0)
    h = CreateFileW(value + 5, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  char line[64];
  sprintf(line, "started %lu\n", GetCurrentProcessId());
  say(h, line);
  const wchar_t* mode = _wgetenv(L"KORVASET_FAKE_NEW");
  if (!mode) mode = L"";
  if (wcscmp(mode, L"paints") == 0) {
    say(h, "painted\n");
    CloseHandle(h);
  } else if (wcscmp(mode, L"exits") == 0) {
    return 101;
  } else if (wcscmp(mode, L"crashes") == 0) {
    *(volatile int*)0 = 1;
  }
  Sleep(INFINITE);
  return 0;
}
"""


def compile_program(source, exe):
    compiler = shutil.which("x86_64-w64-mingw32-gcc-posix")
    if not compiler:
        pytest.skip("the mingw-w64 compiler is needed to make the stand-ins")
    exe.with_suffix(".c").write_text(source)
    subprocess.run([compiler, "-municode", "-O2", "-o", str(exe), str(exe.with_suffix(".c"))],
                   check=True)
    return exe


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("guard-programs")
    return {"installer": compile_program(INSTALLER, folder / "setup.exe"),
            "new": compile_program(NEW_PROGRAM, folder / "new.exe"),
            "previous": variant(build(folder / "recorder.exe", append=True), PREVIOUS,
                                folder / "previous.exe")}


@pytest.fixture
def guard(build_dir):
    exe = build_dir / "korvaset-update-guard.exe"
    if not exe.exists():
        pytest.skip(f"no update guard in {build_dir} (make windows-test)")
    return exe


@pytest.fixture
def state_file(user):
    folder = user.local / "com.korvaset.masaustu-update"
    shutil.rmtree(folder, ignore_errors=True)
    yield folder / "update-state.json"
    shutil.rmtree(folder, ignore_errors=True)


def lay_out(wine, user, programs, keep_previous=True):
    """The install folder as the per-user installer leaves it after an update: the new program,
    the previous one kept with its version, and its registration naming the new version."""
    user.install.mkdir(parents=True)
    shutil.copyfile(programs["new"], user.install / "korvaset.exe")
    if keep_previous:
        kept = user.install / "update/previous"
        kept.mkdir(parents=True)
        shutil.copyfile(programs["previous"], kept / "korvaset.exe")
        (kept / "version.txt").write_text(PREVIOUS + "\r\n")
    location = user.program_path().rsplit("\\", 1)[0]
    for name, value in (("DisplayVersion", NEXT), ("InstallLocation", location)):
        assert wine.run("reg", ["add", UNINSTALL_KEY, "/v", name, "/d", value, "/f"]) \
            .returncode == 0


def quoted(arg):
    """The shell's quoting of one argument for the installer (no quotes or backslashes here)."""
    return f'"{arg}"' if any(c in arg for c in " \t/") or not arg else arg


def run_guard(wine, guard, programs, user, tmp_path, new, installer_exit=0, deadline_ms=60000,
              environment_passed_on=True):
    log = tmp_path / "previous.log"
    parameters = "/P /UPDATE /R /ARGS " + " ".join(quoted(a) for a in ARGUMENTS)
    env = {"KORVASET_FAKE_INSTALLER_PROGRAM": user.program_path(),
           "KORVASET_FAKE_INSTALLER_EXIT": str(installer_exit),
           "KORVASET_FAKE_NEW": new,
           "KORVASET_RECORDER_LOG": wine.windows_path(log),
           "KORVASET_TEST_HEALTH_DEADLINE_MS": str(deadline_ms)}
    if not environment_passed_on:
        env["KORVASET_FAKE_INSTALLER_DROPS_ENV"] = "1"
    code = wine.call(guard, ["--previous", PREVIOUS, "--next", NEXT,
                             "--installer", wine.windows_path(programs["installer"]),
                             "--installer-parameters", parameters,
                             "--", user.program_path(), *ARGUMENTS],
                     env=env, timeout=180)
    return code, log


def running(wine, user):
    return programs_running(wine, user.program_path())


@pytest.mark.parametrize("new, installer_exit, deadline_ms", [
    ("exits", 0, 60000),
    ("crashes", 0, 60000),
    ("hangs", 0, 4000),
    ("paints", 3, 60000),  # the installer fails: nothing is started
], ids=["exits before its first page", "crashes before its first page", "never paints",
        "the installer fails"])
def test_a_failed_version_is_replaced_by_the_previous_one_started_with_the_same_arguments(
        wine, user, guard, programs, state_file, tmp_path, new, installer_exit, deadline_ms):
    lay_out(wine, user, programs)
    code, log = run_guard(wine, guard, programs, user, tmp_path, new, installer_exit, deadline_ms)
    assert code == 3
    assert (user.install / "korvaset.exe").read_bytes() == programs["previous"].read_bytes()
    wait_until(lambda: started(log), what="the previous version to start")
    wait_until(lambda: not running(wine, user), what="the previous version to end")
    assert started(log) == [ARGUMENTS]
    assert json.loads(state_file.read_text()) == {"failedVersion": NEXT, "noticePending": True}
    assert reg_values(wine, UNINSTALL_KEY)["DisplayVersion"] == PREVIOUS
    # The kept copy stays for another return.
    assert (user.install / "update/previous/korvaset.exe").read_bytes() == \
        programs["previous"].read_bytes()


# Whether or not the installer passes the guard's environment on to the program it starts: the
# guard also names its channel in the user's data, which the first start takes away.
@pytest.mark.parametrize("environment_passed_on", [True, False],
                         ids=["in the environment", "in the user's data"])
def test_a_version_that_shows_its_first_page_is_kept(wine, user, guard, programs, state_file,
                                                     tmp_path, environment_passed_on):
    lay_out(wine, user, programs)
    # Without the channel, the guard would wait for this and then take the version back.
    code, log = run_guard(wine, guard, programs, user, tmp_path, "paints", deadline_ms=20000,
                          environment_passed_on=environment_passed_on)
    assert not (state_file.parent / "health-channel").exists()
    try:
        assert code == 0
        assert list(running(wine, user).values()) == [ARGUMENTS]
    finally:
        end_programs(wine, user.program_path())
    assert (user.install / "korvaset.exe").read_bytes() == programs["new"].read_bytes()
    assert not log.exists()
    assert not state_file.exists()
    assert reg_values(wine, UNINSTALL_KEY)["DisplayVersion"] == NEXT


def test_without_a_kept_previous_version_nothing_is_changed(wine, user, guard, programs,
                                                            state_file, tmp_path):
    lay_out(wine, user, programs, keep_previous=False)
    code, log = run_guard(wine, guard, programs, user, tmp_path, "exits")
    assert code == 4
    assert (user.install / "korvaset.exe").read_bytes() == programs["new"].read_bytes()
    assert not log.exists()
    assert not state_file.exists()
    assert reg_values(wine, UNINSTALL_KEY)["DisplayVersion"] == NEXT
