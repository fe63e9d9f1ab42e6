#!/usr/bin/env python3
"""Names every test that a CTest run skipped, with the reason the test gave, from the run's log.

CTest lists skipped tests by name only; the reason is in each test's output (GoogleTest's
GTEST_SKIP message, pytest's `-rs` summary). A build whose settings leave cases out (the plain
configuration, say) is only checked when the reader can see what was left out and why.

Usage: skipped_tests.py BUILD_DIR   (exit code 1 when the log is missing)
"""
import re
import sys
from pathlib import Path

GTEST = re.compile(r"^[^\n]*: Skipped\n(?P<reason>(?:(?!\[  SKIPPED \])[^\n]*\n)*?)"
                   r"\[  SKIPPED \] (?P<name>\S+)", re.MULTILINE)
PYTEST = re.compile(r"^SKIPPED \[\d+\] (?P<where>[^\n]*?): (?P<reason>[^\n]*)$", re.MULTILINE)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    log = Path(argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    try:
        text = log.read_text(encoding="utf-8", errors="replace")
    except OSError as e:
        print(f"skipped_tests: cannot read {log}: {e.strerror}", file=sys.stderr)
        return 1
    found = [(m["name"], " ".join(m["reason"].split()) or "(no reason given)")
             for m in GTEST.finditer(text)]
    found += [(m["where"], m["reason"].strip()) for m in PYTEST.finditer(text)]
    for name, reason in found:
        print(f"skipped: {name}: {reason}")
    print(f"{len(found)} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
