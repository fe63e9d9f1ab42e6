"""tools/check_tree.py on small trees: each rule fails on the file that breaks it, and only there."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "tools" / "check_tree.py"


def check(root):
    r = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines()


def make_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


CLEAN = {
    "src/base/url.hpp": "#pragma once\n",
    "src/base/system_win32.hpp": "#pragma once\n",
    "src/config/app_config.hpp": '#include "base/url.hpp"\n',
    "src/framework/app.hpp": '#include "config/app_config.hpp"\n',
    "src/framework/win32/abi.hpp": "#pragma once\n",
    "src/framework/win32/webview_win32.cpp":
        '#include "framework/win32/abi.hpp"\n#include "base/system_win32.hpp"\n',
    "src/updater/check.hpp": '#include "framework/app.hpp"\n',
    "src/updater/check_win32.cpp": '#include "base/system_win32.hpp"\n',
    "src/shell/run.cpp": '#include "updater/check.hpp"\n#include "generated.hpp"\n',
    "src/main.cpp": '#include "shell/run.cpp"\n',
    "src/release/release.hpp": '#include "updater/check.hpp"\n',
    "src/install_update/helper.hpp": '#include "base/url.hpp"\n',
    "src/install_update/install_posix.cpp":
        '#include "install_update/helper.hpp"\n#include "updater/check.hpp"\n',
    "tests/windows/test_abi.py": 'SDK = ROOT.parent / "shared" / "webview2-sdk"\n',
    "README.md": "The data came from ../shared/testdata.\n",
    "tests/data/README.md": "copied from ../shared/testdata\n",
}


def test_a_clean_tree_passes(tmp_path):
    make_tree(tmp_path, CLEAN)
    assert check(tmp_path) == (0, [])


@pytest.mark.parametrize("name,text,expected", [
    ("src/config/icon_win32.cpp", '#include "framework/app.hpp"\n',
     "src/config/icon_win32.cpp:1: includes framework/app.hpp: config must not include framework"),
    ("src/framework/app.cpp", '#include <map>\n#include "updater/check.hpp"\n',
     "src/framework/app.cpp:2: includes updater/check.hpp: framework must not include subsystems"),
    ("src/base/url.cpp", '#include "shell/run.cpp"\n',
     "src/base/url.cpp:1: includes shell/run.cpp: base must not include shell"),
    # The maker's tool is a program of its own: nothing the shell runs may depend on it.
    ("src/updater/manifest.cpp", '#include "release/release.hpp"\n',
     "src/updater/manifest.cpp:1: includes release/release.hpp: "
     "subsystems must not include entry points"),
    # Nor on the root helper, which is one too.
    ("src/updater/install.cpp", '#include "install_update/helper.hpp"\n',
     "src/updater/install.cpp:1: includes install_update/helper.hpp: "
     "subsystems must not include entry points"),
    ("src/install_update/helper.cpp", '#include "install_update/install_posix.cpp"\n',
     "src/install_update/helper.cpp:1: includes install_update/install_posix.cpp: "
     "a platform file, included from portable code"),
    ("src/updater/launch_win32.cpp", '#include "framework/win32/abi.hpp"\n',
     "src/updater/launch_win32.cpp:1: includes framework/win32/abi.hpp: "
     "a backend's own header, included from outside that backend"),
    ("src/updater/manifest.cpp", '#include "base/system_win32.hpp"\n',
     "src/updater/manifest.cpp:1: includes base/system_win32.hpp: "
     "a platform file, included from portable code"),
    ("tests/CMakeLists.txt", 'set(DATA "${CMAKE_SOURCE_DIR}/../shared/testdata")\n',
     "tests/CMakeLists.txt:1: reads the shared folder outside the repository"),
    ("tests/windows/test_zip.py", 'ZIP = ROOT.parent / "shared" / "zip-slip"\n',
     "tests/windows/test_zip.py:1: reads the shared folder outside the repository"),
])
def test_each_rule_names_the_offending_line(tmp_path, name, text, expected):
    make_tree(tmp_path, {**CLEAN, name: text})
    code, lines = check(tmp_path)
    assert code == 1
    assert lines == [expected]
