"""Starting the shell while it runs: a later launch hands its command line to the running
instance, which brings its window back, and ends with exit code 0 without a window of its own."""
import os
import signal
import subprocess
import time

from harness.shell import wait_until

IDENTIFIER = "com.korvaset.masaustu"


def lock_held(user):
    """True while some process holds the instance lock (as seen by flock(1) from outside)."""
    lock = user.runtime / f"{IDENTIFIER}-sim"
    if not lock.exists():
        return False
    return subprocess.run(["flock", "-n", "-E", "75", str(lock), "true"]).returncode == 75


def test_second_launch_restores_and_activates_the_running_window(start_shell):
    first = start_shell()
    wid = first.wait_window()
    wait_until(lambda: first.active_window() == wid, message="the window never got the focus")
    first.minimize(wid)
    assert first.active_window() != wid

    second = start_shell(args=["--ignored", "ikinci açılış"])
    code, mapped = second.wait_exit_watching_windows(timeout=60)
    assert code == 0, second.output()
    assert mapped == set()

    wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in first.state(wid),
               message=f"still minimized: {first.state(wid)}")
    wait_until(lambda: first.active_window() == wid,
               message=f"active window {first.active_window()}, expected {wid}")
    assert first.proc.poll() is None
    assert first.windows() == [wid]


def test_second_launch_before_the_first_window_exists_ends_quietly(start_shell, user):
    first = start_shell()
    wait_until(lambda: lock_held(user) or first.proc.poll() is not None, interval=0.005,
               message="the first launch never took the lock")
    assert first.proc.poll() is None, first.output()
    second = start_shell()
    assert first.windows() == [], "the first window was already there; nothing tested"

    code, mapped = second.wait_exit_watching_windows(timeout=60)
    assert code == 0, second.output()
    assert mapped == set()
    wid = first.wait_window()
    assert first.proc.poll() is None
    assert first.windows() == [wid]


def test_twenty_launches_at_once_leave_one_instance(start_shell):
    shells = [start_shell() for _ in range(20)]
    deadline = time.time() + 180

    def running():
        return [s for s in shells if s.proc.poll() is None]

    while len(running()) > 1 and time.time() < deadline:
        time.sleep(0.1)
    survivors = running()
    assert len(survivors) == 1, f"{len(survivors)} still running"
    ended = [s for s in shells if s is not survivors[0]]
    assert [s.proc.returncode for s in ended] == [0] * 19, \
        "\n".join(s.output() for s in ended if s.proc.returncode != 0)
    survivors[0].wait_window(timeout=60)
    time.sleep(1)
    assert survivors[0].proc.poll() is None
    assert all(s.windows() == [] for s in ended)


def test_launch_after_the_instance_was_killed_becomes_the_first(start_shell, user):
    first = start_shell()
    first.wait_window()
    endpoint = user.runtime / f"{IDENTIFIER}-siw"
    assert endpoint.exists()
    try:
        os.kill(first.pid, signal.SIGKILL)
        assert first.wait_exit(20) == -signal.SIGKILL
        assert endpoint.exists(), "nothing stale left behind; the case is not exercised"

        again = start_shell()
        again.wait_window()
        assert again.proc.poll() is None

        # And it is a real first instance: the next launch hands over to it.
        third = start_shell()
        code, mapped = third.wait_exit_watching_windows(timeout=60)
        assert code == 0, third.output()
        assert mapped == set()
    finally:
        # The killed shell's web view helpers share its process group; end them too.
        try:
            os.killpg(first.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
