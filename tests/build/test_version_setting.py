"""The product version as a build setting: a tree configured with another version carries it into
the compiled-in settings, and a text that is not a Semantic Versioning version (or that a Windows
version block cannot hold) stops the configure before anything is built."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(os.environ.get("KORVASET_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def configure(build, *settings):
    return subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                           "-DBUILD_TESTING=OFF", "-DKORVASET_BENCH=OFF", *settings],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("version", [
    "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
    "1.2.3+", "1.2.3+a+b", "1.2.3-a b", "1.2.3-ç", "1.2.3;4", "1.2.3\"",
    "65536.0.0", "1.0.123456789012345678901",
])
def test_a_version_that_is_not_one_stops_the_configure(tmp_path, version):
    result = configure(tmp_path / "b", f"-DKORVASET_VERSION={version}")
    assert result.returncode != 0
    assert "KORVASET_VERSION" in result.stderr, result.stderr
    # Stopped before the compilers were looked for: nothing was generated.
    assert not (tmp_path / "b/generated").exists()
    assert not (tmp_path / "b/CMakeFiles/CMakeOutput.log").exists()


def test_another_version_reaches_the_compiled_in_settings(tmp_path):
    version = "2.3.4-rc.1+build.7"
    build = tmp_path / "b"
    result = configure(build, f"-DKORVASET_VERSION={version}")
    assert result.returncode == 0, result.stderr
    cache = (build / "CMakeCache.txt").read_text()
    assert re.search(rf"^KORVASET_VERSION:STRING={re.escape(version)}$", cache, re.M)
    built = subprocess.run(["cmake", "--build", str(build), "--target",
                            "generated/embedded_data.cpp"], capture_output=True, text=True,
                           timeout=300)
    assert built.returncode == 0, built.stdout + built.stderr
    generated = (build / "generated/embedded_data.cpp").read_text()
    assert re.findall(r'const std::string_view version = "([^"]*)";', generated) == [version]
    # The default stays where the rest of the tree (and its tests) expect it.
    assert "0.1.0" not in re.findall(r'version = "([^"]*)"', generated)
