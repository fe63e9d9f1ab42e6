"""The Windows single-instance guard under Wine, through a driver linked against the real guard:
a later launch forwards its working directory and arguments to the running instance over
WM_COPYDATA and ends with exit code 0; other message kinds get the answer 1 all the same."""
import json
import subprocess
import time

import pytest


def wait_for(predicate, timeout=30, message="timed out"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(message)


def messages(log):
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def running(wine, procs, build_dir, tmp_path):
    """A first instance of the driver, serving until the test ends."""
    log = tmp_path / "messages.jsonl"
    env = {"KORVASET_INSTANCE_LOG": str(log)}
    first = wine.start(procs, build_dir / "instance_driver.exe", ["ilk"], env=env,
                       stdout=subprocess.PIPE)
    assert first.stdout.readline().strip() == b"ready"
    return first, log, env


def test_later_launch_forwards_cwd_and_arguments_and_exits_0(wine, running, build_dir, tmp_path):
    first, log, env = running
    workdir = tmp_path / "Çalışma klasörü"
    workdir.mkdir()
    args = ["İkinci açılış", "şğüöçı", "", "a\\b"]
    second = wine.run(build_dir / "instance_driver.exe", args, env=env, cwd=workdir)
    assert second.returncode == 0, second
    assert b"forwarded" in second.stdout, second.stdout

    [got] = wait_for(lambda: messages(log), message="nothing reached the first instance")
    assert got["kind"] == 1543
    assert got["answer"] == 1
    assert got["cwd"].rstrip("\\") == wine.windows_path(workdir)
    assert got["args"][0].lower().endswith("instance_driver.exe")
    assert got["args"][1:] == args
    assert first.poll() is None


# (kind, payload bytes, the message the first instance records)
RAW_CASES = [
    (1542, b"C:\\w|b|c\x00ignored|x",
     {"kind": 1542, "answer": 1, "cwd": "C:\\w", "args": ["b", "c"]}),
    (1543, b"C:\\w\x00a\x00", {"kind": 1543, "answer": 1, "cwd": "C:\\w", "args": ["a", ""]}),
    (1543, b"", {"kind": 1543, "answer": 1, "cwd": "", "args": []}),
    (4242, b"C:\\w\x00a", {"kind": 4242, "answer": 1}),
]


@pytest.mark.parametrize("kind,payload,expected", RAW_CASES,
                         ids=["legacy-1542", "trailing-zero", "empty", "unknown-kind"])
def test_raw_messages_are_answered_1_and_decoded_by_kind(wine, running, build_dir, kind, payload,
                                                          expected):
    first, log, env = running
    sent = wine.run(build_dir / "instance_driver.exe", ["--send", str(kind), payload.hex()],
                    env=env)
    assert sent.stdout.strip() == b"answer=1", sent
    [got] = wait_for(lambda: messages(log), message="nothing reached the first instance")
    assert got == expected
