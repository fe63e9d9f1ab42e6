"""tools/skipped_tests.py on a CTest log: every skip is named with its own reason, and nothing
that passed or failed is taken for a skip."""
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "tools" / "skipped_tests.py"

LOG = """\
[ RUN      ] Loopback.EndpointAnswers
../../tests/unit/updater/check_posix_test.cpp:135: Skipped
needs a test build (KORVASET_TEST_BUILD=ON): only it trusts
the run's test CA
[  SKIPPED ] Loopback.EndpointAnswers (0 ms)
[ RUN      ] Semver.Orders
[       OK ] Semver.Orders (0 ms)
[ RUN      ] Manifest.Reads
../../tests/unit/updater/manifest_test.cpp:12: Failure
Skipped is not a word this failure should be read as
[  FAILED  ] Manifest.Reads (1 ms)
[ RUN      ] Install.Quiet
../../tests/unit/updater/install_test.cpp:40: Skipped

[  SKIPPED ] Install.Quiet (0 ms)
=========================== short test summary info ============================
SKIPPED [1] ../tests/release/test_verify.py:57: needs a test build (KORVASET_TEST_BUILD=ON)
1 passed, 1 skipped in 0.50s
"""


def run(folder):
    r = subprocess.run([sys.executable, str(SCRIPT), str(folder)], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines(), r.stderr


def test_each_skip_is_named_with_its_reason(tmp_path):
    log = tmp_path / "Testing" / "Temporary" / "LastTest.log"
    log.parent.mkdir(parents=True)
    log.write_text(LOG)
    code, lines, _ = run(tmp_path)
    assert code == 0
    assert lines == [
        "skipped: Loopback.EndpointAnswers: needs a test build (KORVASET_TEST_BUILD=ON): only it "
        "trusts the run's test CA",
        "skipped: Install.Quiet: (no reason given)",
        "skipped: ../tests/release/test_verify.py:57: needs a test build (KORVASET_TEST_BUILD=ON)",
        "3 skipped",
    ]


def test_a_missing_log_is_an_error(tmp_path):
    code, lines, err = run(tmp_path)
    assert code == 1 and lines == [] and "cannot read" in err
