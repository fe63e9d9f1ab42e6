"""The installer hand-off under Wine: ShellExecuteW ("open", shown) starts the installer with
exactly the NSIS parameter string's arguments; a file that cannot be started is an error. The
installer is a recorder compiled here that writes the arguments it received."""
from recorder import recorded, recorder  # noqa: F401 (recorder is a fixture)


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
