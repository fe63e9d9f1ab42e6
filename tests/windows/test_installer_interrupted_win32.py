"""Updates ended halfway under Wine: the NSIS installer and the MSI of a newer version, started
with the switches the updater hands over, are ended at chosen points of their work (before,
during and after the switch to the new program) and at chosen times after their start. Each
time, the installed program is a whole one that starts, the old version or the new (never a part
of either), and a later update goes through as usual and starts the program with the shell's
arguments. Once the switch has happened, a copy of the program it replaced is kept for a return
to it.

The packages are the product's own (packaging step, makensis, wixl), made from recorders that
write the arguments they were started with, as large as Korvaset's program, with the update
guard beside them as the product ships it. The stops exist in
test packages only: the NSIS installers packaged with --test-stops, the MSI custom actions of
the test build."""
import os
import signal
import subprocess
import time

import pytest
from installers import (UNINSTALL_KEY, clean_installation, end_programs, msi_products, packages,
                        programs_running, reg_values, register_runtime, visible_titles,
                        wait_until)
from recorder import build, recorded, variant

# The shell's arguments, as the updater hands them over after /ARGS.
SHELL_ARGS = ["İç", "c d"]
VERSIONS = ("0.1.0", "0.2.0", "0.3.0")
# Korvaset's program is about this large (MB); writing it takes the installer a while.
BALLAST_MB = 8


@pytest.fixture(scope="module")
def nsis_packages(build_dir, tmp_path_factory):
    """{version: (installer, the program it installs)}, installers that can be stopped, of a
    program as large as Korvaset's."""
    folder = tmp_path_factory.mktemp("interrupted-nsis")
    recorder = build(folder / "recorder.exe", ballast_mb=BALLAST_MB)
    made = {}
    for v in VERSIONS:
        setup = packages(folder / v, variant(recorder, v, folder / f"korvaset-{v}.exe"), v,
                         kinds=("nsis",), wait_seconds=3, test_stops=True,
                         guard=build_dir / "korvaset-update-guard.exe")["nsis"]
        made[v] = (setup, (folder / v / "korvaset.exe").read_bytes())
    return made


def version_installed(program, made):
    """The version whose program `program` is, byte for byte; None for anything else."""
    data = program.read_bytes() if program.exists() else b""
    return next((v for v, (_, shipped) in made.items() if shipped == data), None)


def starts(wine, program, log):
    """Whether `program` runs and sees the shell's arguments."""
    code = wine.call(program, SHELL_ARGS, env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    return code == 0 and recorded(log, timeout=10) == SHELL_ARGS


def update(wine, setup, env=None):
    """The installer started as the updater starts it; the caller ends or awaits it."""
    return subprocess.Popen(["wine", str(setup), "/P", "/UPDATE", "/R", "/ARGS", *SHELL_ARGS],
                            env={**wine.env, **(env or {})}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kill(installer, wine, user):
    """Ends the installer we started at once, if it still runs, with the program it may have just
    restarted, as a power cut would end both; whether the installer still ran. A program whose
    starter was killed in the middle of starting it may never run to its end under Wine, and
    would hold the installed file for good."""
    running = installer.poll() is None
    if running:
        os.kill(installer.pid, signal.SIGKILL)
    installer.wait(timeout=60)
    end_programs(wine, user.program_path())
    return running


def finished(installer, wine, user, timeout=180):
    """The exit code of an installer that must run to its end; what was running and on the
    screen when it does not."""
    try:
        return installer.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(
            f"the installer did not end within {timeout} s; the installed program ran as "
            f"{list(programs_running(wine, user.program_path()))}, on the screen: "
            f"{visible_titles(wine.env['DISPLAY'])}") from None


class Run:
    """One user's installation in the prefix, updated and interrupted by the cases."""

    def __init__(self, wine, user, made, tmp_path):
        self.wine, self.user, self.made, self.tmp = wine, user, made, tmp_path
        self.program = user.install / "korvaset.exe"
        self.previous = user.install / "update/previous"
        self.count = 0

    def starts(self):
        return starts(self.wine, self.program, self.log())

    def log(self):
        self.count += 1
        return self.tmp / f"run-{self.count}.bin"

    def fresh(self, version):
        assert self.wine.call(self.made[version][0], ["/S"], timeout=180) == 0
        assert version_installed(self.program, self.made) == version

    def interrupted_state(self, old, new):
        """After an interrupted update from `old` to `new`: the version installed, which starts;
        a kept copy of `old` once `new` is in place."""
        installed = version_installed(self.program, self.made)
        assert installed in (old, new), f"the installed program is neither {old} nor {new}"
        assert self.starts()
        if installed == new:
            assert (self.previous / "korvaset.exe").read_bytes() == self.made[old][1]
            assert (self.previous / "version.txt").read_text() == old
        return installed

    def later_update(self, version):
        """The next update, uninterrupted: it replaces whatever is installed and starts the
        program with the shell's arguments; the program it replaced is kept."""
        before = self.program.read_bytes()
        log = self.log()
        started = time.monotonic()
        installer = update(self.wine, self.made[version][0],
                           {"KORVASET_RECORDER_LOG": self.wine.windows_path(log)})
        assert finished(installer, self.wine, self.user) == 0
        assert recorded(log) == SHELL_ARGS
        took = time.monotonic() - started
        assert version_installed(self.program, self.made) == version
        assert reg_values(self.wine, UNINSTALL_KEY)["DisplayVersion"] == version
        assert (self.previous / "korvaset.exe").read_bytes() == before
        assert sorted(p.name for p in self.user.install.iterdir()) == \
            ["korvaset-update-guard.exe", "korvaset.exe", "uninstall.exe", "update"]
        assert sorted(p.name for p in (self.user.install / "update").iterdir()) == ["previous"]
        return took


# Each point of the installer's work, and the version that must be installed when it is ended
# there: the new program takes the place of the old one in one rename, between kept and
# switched.
NSIS_STOPS = [
    ("waited", "0.1.0"),       # the running program has ended; nothing written yet
    ("staged", "0.1.0"),       # the new program written beside the old one
    ("keeping", "0.1.0"),      # the copy of the old program made, not yet in its place
    ("kept", "0.1.0"),         # the copy in its place; the switch is next
    ("switched", "0.2.0"),     # the new program in place; no uninstaller, no registration yet
    ("uninstaller", "0.2.0"),  # the uninstaller in place; registration next
    ("registered", "0.2.0"),   # all done but the restart
]


def test_an_nsis_update_ended_at_any_point_leaves_a_program_that_starts(
        wine, display, user, nsis_packages, tmp_path):
    register_runtime(wine)
    run = Run(wine, user, nsis_packages, tmp_path)
    for stop, expected in NSIS_STOPS:
        run.fresh("0.1.0")
        mark = tmp_path / f"stop-{stop}"
        installer = update(wine, nsis_packages["0.2.0"][0],
                           {"KORVASET_TEST_INSTALLER_STOP": stop,
                            "KORVASET_TEST_INSTALLER_MARK": wine.windows_path(mark)})
        wait_until(lambda: mark.exists() or installer.poll() is not None, timeout=120,
                   what=f"the installer to reach {stop}")
        assert kill(installer, wine, user), f"the installer ended before {stop}"
        assert run.interrupted_state("0.1.0", "0.2.0") == expected, stop
        took = run.later_update("0.3.0")
        print(f"NSIS ended at {stop}: {expected} installed and starts; "
              f"the later update took {took:.1f} s")
    # An uninstall takes the kept copy along.
    assert wine.call(user.install / "uninstall.exe", ["/S"]) == 0
    wait_until(lambda: not user.install.exists(), what="the uninstall")


# When the installer is ended, as parts of the time an uninterrupted update takes on this machine
# (writing the new program, keeping the old one and the switch fall within it).
NSIS_FRACTIONS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]


def test_an_nsis_update_ended_at_any_time_leaves_a_program_that_starts(
        wine, display, user, nsis_packages, tmp_path):
    register_runtime(wine)
    run = Run(wine, user, nsis_packages, tmp_path)
    run.fresh("0.1.0")
    whole = run.later_update("0.2.0")
    print(f"NSIS update of a {BALLAST_MB} MB program, uninterrupted: {whole:.1f} s")
    for fraction in NSIS_FRACTIONS:
        run.fresh("0.1.0")
        installer = update(wine, nsis_packages["0.2.0"][0])
        time.sleep(whole * fraction)
        # Every process of the prefix at once, as a power cut: ended at a moment chosen by time,
        # the installer may be half way through starting the program, whose process Wine then
        # has not named yet and which a search by program would miss.
        ended = power_cut(wine, installer)
        installed = run.interrupted_state("0.1.0", "0.2.0")
        took = run.later_update("0.3.0")
        print(f"NSIS {'ended' if ended else 'done'} after {whole * fraction:.1f} s: "
              f"{installed} installed and starts; the later update took {took:.1f} s")


# ---- the MSI ------------------------------------------------------------------------------------
# Wine's msiexec writes the files itself and runs the custom actions in a process of its own, so
# the MSI is ended as a whole: every process of the prefix at once (wineserver -k), as a power
# cut would end it. The stops are in the custom actions of the test build's korvaset_msi_actions.dll.

MSI_ARGS = ["İç", "x/y"]  # Wine's msiexec keeps no quoted argument together


@pytest.fixture(scope="module")
def msi_packages(build_dir, tmp_path_factory):
    """{version: (package, the program it installs)}, of a program as large as Korvaset's."""
    folder = tmp_path_factory.mktemp("interrupted-msi")
    recorder = build(folder / "recorder.exe", ballast_mb=BALLAST_MB)
    made = {}
    for v in VERSIONS:
        package = packages(folder / v, variant(recorder, v, folder / f"korvaset-{v}.exe"), v,
                           kinds=("msi",), build_dir=build_dir, wait_seconds=3,
                           guard=build_dir / "korvaset-update-guard.exe")["msi"]
        made[v] = (package, (folder / v / "msi/korvaset.exe").read_bytes())
    return made


def msi_update(wine, package, env=None):
    """msiexec started as the updater starts it; the caller ends or awaits it."""
    return subprocess.Popen(["wine", "msiexec", "/i", wine.windows_path(package), "/passive",
                             "/promptrestart", "AUTOLAUNCHAPP=True",
                             "LAUNCHAPPARGS=" + " ".join(MSI_ARGS)],
                            env={**wine.env, **(env or {})}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def power_cut(wine, installer):
    """Ends every process of the test's own Wine prefix, the installer's among them; whether the
    installer still ran."""
    running = installer.poll() is None
    subprocess.run(["wineserver", "-k"], env=wine.env, timeout=60)
    installer.wait(timeout=60)
    return running


class MsiRun(Run):
    def fresh(self, version):
        clean_installation(self.wine, self.user)
        register_runtime(self.wine)
        assert self.wine.call("msiexec", ["/i", self.wine.windows_path(self.made[version][0]),
                                          "/quiet"], timeout=180) == 0
        assert version_installed(self.program, self.made) == version

    def starts(self):
        log = self.log()
        code = self.wine.call(self.program, MSI_ARGS,
                              env={"KORVASET_RECORDER_LOG": self.wine.windows_path(log)})
        return code == 0 and recorded(log, timeout=10) == MSI_ARGS

    def later_update(self, version):
        before = self.program.read_bytes()
        log = self.log()
        started = time.monotonic()
        installer = msi_update(self.wine, self.made[version][0],
                               {"KORVASET_RECORDER_LOG": self.wine.windows_path(log)})
        assert finished(installer, self.wine, self.user) == 0
        assert recorded(log) == MSI_ARGS
        took = time.monotonic() - started
        assert version_installed(self.program, self.made) == version
        assert version in [e["DisplayVersion"] for e in msi_products(self.wine).values()]
        assert (self.previous / "korvaset.exe").read_bytes() == before
        assert sorted(p.name for p in self.user.install.iterdir()) == \
            ["korvaset-update-guard.exe", "korvaset.exe", "update"]
        assert sorted(p.name for p in (self.user.install / "update").iterdir()) == ["previous"]
        return took


# Each point of the update's work (the custom actions' stops), and the version that must be
# installed when it is ended there.
MSI_STOPS = [
    ("waited", "0.1.0"),    # the running program has ended; nothing written yet
    ("keeping", "0.1.0"),   # the copy of the old program made, not yet in its place
    ("kept", "0.1.0"),      # the copy in place; the older version's removal and the files next
    ("staged", "0.1.0"),    # the files installed, the new program beside the old one
    ("switched", "0.2.0"),  # the new program in place; not yet started
]


def test_an_msi_update_ended_at_any_point_leaves_a_program_that_starts(
        wine, display, user, msi_packages, tmp_path):
    run = MsiRun(wine, user, msi_packages, tmp_path)
    for stop, expected in MSI_STOPS:
        run.fresh("0.1.0")
        mark = tmp_path / f"stop-{stop}"
        installer = msi_update(wine, msi_packages["0.2.0"][0],
                               {"KORVASET_TEST_INSTALLER_STOP": stop,
                                "KORVASET_TEST_INSTALLER_MARK": wine.windows_path(mark)})
        wait_until(lambda: mark.exists() or installer.poll() is not None, timeout=180,
                   what=f"the update to reach {stop}")
        assert power_cut(wine, installer), f"the update ended before {stop}"
        assert run.interrupted_state("0.1.0", "0.2.0") == expected, stop
        took = run.later_update("0.3.0")
        print(f"MSI ended at {stop}: {expected} installed and starts; "
              f"the later update took {took:.1f} s")
    # Uninstalling takes the kept copy along. Wine's msiexec keeps no rollback of an install
    # it was ended in, so the interrupted 0.2.0 may still be registered beside 0.3.0, and it
    # owns the update guard as much as 0.3.0 does: the user removes both, as both are listed.
    registered = {code: entry["DisplayVersion"] for code, entry in msi_products(wine).items()}
    assert "0.3.0" in registered.values()
    for code in registered:
        assert wine.call("msiexec", ["/x", code, "/quiet"], timeout=180) == 0
    assert not user.install.exists(), (
        f"left after uninstalling {sorted(registered.values())}: "
        f"{sorted(str(p.relative_to(user.install)) for p in user.install.rglob('*'))}")


MSI_FRACTIONS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def test_an_msi_update_ended_at_any_time_leaves_a_program_that_starts(
        wine, display, user, msi_packages, tmp_path):
    run = MsiRun(wine, user, msi_packages, tmp_path)
    run.fresh("0.1.0")
    whole = run.later_update("0.2.0")
    print(f"MSI update of a {BALLAST_MB} MB program, uninterrupted: {whole:.1f} s")
    for fraction in MSI_FRACTIONS:
        run.fresh("0.1.0")
        installer = msi_update(wine, msi_packages["0.2.0"][0])
        time.sleep(whole * fraction)
        ended = power_cut(wine, installer)
        installed = run.interrupted_state("0.1.0", "0.2.0")
        took = run.later_update("0.3.0")
        print(f"MSI {'ended' if ended else 'done'} after {whole * fraction:.1f} s: "
              f"{installed} installed and starts; the later update took {took:.1f} s")
