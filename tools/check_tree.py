#!/usr/bin/env python3
"""The repository's structural rules, checked from the files themselves (CI runs this):

1. Includes point one way: base -> config -> framework -> subsystems -> shell -> entry points.
   A file may include headers of its own layer or of a lower one, never of a higher one.
2. A backend's own headers (src/framework/gtk, src/framework/win32) are included only by that
   backend; everything else reaches it through the framework's portable headers.
3. Portable files (no _gtk/_posix/_win32 suffix, outside the backends) include no platform file.
4. No build, test or tool file reads the developers' shared folder beside the repository, except
   the tests that check against the WebView2 SDK reference files (which may not be copied here).

Usage: check_tree.py [ROOT]   (default: the repository this script lives in). Exit code 1 and
one line per violation when a rule is broken.
"""
import re
import subprocess
import sys
from pathlib import Path, PurePosixPath

LAYERS = {
    "base": 0,
    "config": 1,
    "framework": 2,
    "assets": 3,
    "dialog": 3,
    "instance": 3,
    "opener": 3,
    "updater": 3,
    "webview_env": 3,
    "window": 3,
    "shell": 4,
    "launcher": 5,
    "release": 5,  # korvaset-release, the maker's tool: a program of its own on the core
    "install_update": 5,  # korvaset-install-update, the update helper that runs as root
    "guard": 5,  # korvaset-update-guard, which watches the first start after an update
}
ENTRY_LAYER = 5  # src/main.cpp, src/main_win32.cpp
LAYER_NAMES = ["base", "config", "framework", "subsystems", "shell", "entry points"]
BACKENDS = ("framework/gtk/", "framework/win32/")
PLATFORM_SUFFIX = re.compile(r"_(gtk|posix|win32)(_test)?\.(cpp|hpp)$")
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# Build, test and tool files; documentation may name the shared folder, code may not.
SCANNED_DIRS = (".ci", "bench", "cmake", "fuzz", "packaging", "scripts", "tests", "tools")
SCANNED_ROOT_FILES = ("CMakeLists.txt", "CMakePresets.json", "Makefile")
SHARED_REFERENCE = re.compile(r"\.\./shared\b|\bshared/testdata\b|[\"']shared[\"']")
ALLOWED_SHARED = "webview2-sdk"
CHECKER_FILES = ("tools/check_tree.py", "tests/tools/test_check_tree.py")  # they spell the patterns


def layer_of(rel: PurePosixPath):
    """The layer of a path relative to src/, or None for files outside the layering."""
    parts = rel.parts
    if len(parts) == 1:
        return ENTRY_LAYER if parts[0].endswith(".cpp") else None
    return LAYERS.get(parts[0])


def backend_of(rel: str):
    return next((b for b in BACKENDS if rel.startswith(b)), None)


def is_platform(rel: str) -> bool:
    return (backend_of(rel) is not None or bool(PLATFORM_SUFFIX.search(rel))
            or rel.startswith("launcher/"))


def include_violations(src: Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        layer = layer_of(PurePosixPath(rel))
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in PROJECT_INCLUDE.finditer(text):
            target = match.group(1)
            if not (src / target).is_file():
                continue  # a generated file or a sibling of a test: not part of the layering
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{rel}:{line}: includes {target}"
            target_layer = layer_of(PurePosixPath(target))
            if layer is not None and target_layer is not None and target_layer > layer:
                yield (f"{where}: {LAYER_NAMES[layer]} must not include "
                       f"{LAYER_NAMES[target_layer]}")
            if backend_of(target) and backend_of(target) != backend_of(rel):
                yield f"{where}: a backend's own header, included from outside that backend"
            elif is_platform(target) and not is_platform(rel):
                yield f"{where}: a platform file, included from portable code"


def tracked_files(root: Path):
    """The files git tracks (so build trees and caches are never scanned), else every file."""
    try:
        out = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], check=True,
                             capture_output=True).stdout
        return [root / p for p in out.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        return [p for p in root.rglob("*") if p.is_file() and ".git" not in p.parts]


def shared_folder_violations(root: Path):
    for path in tracked_files(root):
        rel = path.relative_to(root).as_posix()
        scanned = rel in SCANNED_ROOT_FILES or rel.startswith(tuple(d + "/" for d in SCANNED_DIRS))
        if (not scanned or rel.startswith("tests/data/") or path.suffix == ".md"
                or rel in CHECKER_FILES or not path.is_file()):
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except UnicodeDecodeError:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            if SHARED_REFERENCE.search(line) and ALLOWED_SHARED not in line:
                yield f"{rel}:{number}: reads the shared folder outside the repository"


def main(argv):
    root = Path(argv[1]).resolve() if len(argv) > 1 else Path(__file__).resolve().parents[1]
    problems = list(include_violations(root / "src")) + list(shared_folder_violations(root))
    for p in problems:
        print(p)
    if problems:
        print(f"check_tree: {len(problems)} violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
