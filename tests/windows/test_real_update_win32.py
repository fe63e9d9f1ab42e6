"""The real update under Wine, end to end, once with the NSIS installer and once with the MSI:
Korvaset of the build's version, installed silently from its package, runs with the stand-in
WebView2 runtime and finds the next version on the loopback update server; the user accepts the
prompt; the verified installer of the next version replaces the program in place and starts it
again. Then the installed program's version block and its registration name the next version,
the old program ended with exit code 0, the new one runs with the old one's arguments and asks
for updates as the next version with the next version's desktop marker, the temporary updater
folder holds only the installer, and the user's web view data is untouched. The update guard
watched that first start from a folder of its own, saw the page and ended, leaving nothing
recorded: a healthy update goes through exactly as it did without it.

The stand-in runtime is installed the way the Evergreen runtime is, for the user (registration and
folder; test_webview2_loader_win32.py): the installers look for it there, and so does the
program's own loader, since nothing lies beside the installed program."""
import json
import os
import signal
import subprocess
import time

import pytest
from conftest import configured_version
from harness.net import Response
from harness.updates import HOST, MANIFEST_PATH, UpdateSigner
from installers import (PRODUCT_KEY, UNINSTALL_KEY, answer_prompt, find_window, guards_running,
                        only_msi_product, programs_running, reg_values, version_block,
                        visible_titles, wait_until)
from standin import StandIn
from test_webview2_loader_win32 import runtimes  # noqa: F401 (a fixture)

# The arguments the old program was started with. Wine's msiexec drops the quotes that keep an
# argument with a space together (test_installer_msi_win32.py), so the MSI run has none.
SHELL_ARGS = {"nsis": ["İç", "c d", "x/y"], "msi": ["İç", "x/y", "--x=1"]}


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    return UpdateSigner(tmp_path_factory.mktemp("keys"))


def build_setting(build_dir, name):
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} is not in {build_dir}/CMakeCache.txt")


def offer(network, signer, kind, version, package):
    """The manifest offering `version` for `kind` packages, and the signed package itself."""
    path = f"/indir/{package.name}"
    data = package.read_bytes()
    signature = signer.sign(data, f"timestamp:1\tfile:{package.name}\tversion:{version}")
    manifest = {"version": version, "notes": "Yeni sürüm",
                "platforms": {f"windows-x86_64-{kind}": {"url": f"https://{HOST}{path}",
                                                          "signature": signature}}}
    network.site.route(HOST, MANIFEST_PATH, Response(200, json.dumps(manifest),
                                                     {"Content-Type": "application/json"}))
    network.site.route(HOST, path, Response(200, data,
                                            {"Content-Type": "application/octet-stream"}))


def tree_of(folder):
    """{relative path: content} of every file under `folder`."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


@pytest.mark.parametrize("kind", ["nsis", "msi"])
def test_a_real_update_replaces_the_installed_program_and_starts_it_again(
        kind, wine, procs, display, network, signer, user, build_dir, runtimes, tmp_path):
    version = configured_version(build_dir)
    next_version = build_setting(build_dir, "KORVASET_TEST_NEXT_VERSION")
    name = {"nsis": "Korvaset-{}-setup.exe", "msi": "Korvaset-{}.msi"}[kind]
    installed_package = build_dir / "package" / name.format(version)
    update_package = build_dir / "next/package" / name.format(next_version)
    runtimes.install("user")

    started = time.monotonic()
    if kind == "nsis":
        assert wine.call(installed_package, ["/S"], timeout=180) == 0
    else:
        assert wine.call("msiexec", ["/i", wine.windows_path(installed_package), "/quiet"],
                         timeout=180) == 0
    print(f"{kind}: silent install of {version}: {time.monotonic() - started:.1f} s")
    program = user.install / "korvaset.exe"
    program_path = user.program_path()
    assert version_block(program)["ProductVersion"] == version
    assert not (user.install / "WebView2Loader.dll").exists()
    # The user's web view data: a sign-in and a page's storage.
    web_data = user.data / "EBWebView"
    for name, content in (("Default/Network/Cookies", b"oturum"),
                          ("Default/Local Storage/leveldb/000003.log", b"depo")):
        (web_data / name).parent.mkdir(parents=True, exist_ok=True)
        (web_data / name).write_bytes(content)
    web_data_before = tree_of(web_data)
    temp = user.profile / "Temp"
    updater_folders = set(temp.glob(f"Korvaset-{next_version}-updater-*"))
    guard_folders = set(temp.glob("korvaset-update-guard-*"))
    assert (user.install / "korvaset-update-guard.exe").is_file()

    offer(network, signer, kind, next_version, update_package)
    stand_in = StandIn(wine, tmp_path / "standin")
    env = {**stand_in.env(), "https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
           "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca),
           "KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey}
    old = wine.start(procs, program, SHELL_ARGS[kind], env=env)
    try:
        stand_in.ready()
        find_window(display, "Güncelleme var", timeout=120)
        accepted = time.monotonic()
        # Enter presses "Şimdi güncelle"; only on the prompt itself: a stray Enter must never
        # reach the installer's own window.
        answer_prompt(display, "Güncelleme var", old)
        try:
            assert old.wait(timeout=120) == 0
        except subprocess.TimeoutExpired:
            raise AssertionError("the old program did not end after the prompt was accepted; "
                                 f"on the screen: {visible_titles(display.name)}; the server saw: "
                                 f"{[r['path'] for r in network.site.requests]}") from None
        wait_until(lambda: programs_running(wine, program_path), timeout=180,
                   what="the updated program to start")
        print(f"{kind}: update from accepting the prompt to the new program running: "
              f"{time.monotonic() - accepted:.1f} s")
        [(pid, arguments)] = programs_running(wine, program_path).items()
        assert arguments == SHELL_ARGS[kind]

        block = version_block(program)
        assert block["ProductVersion"] == block["FileVersion"] == next_version
        folder_path = program_path[:-len("\\korvaset.exe")]
        if kind == "nsis":
            entry = reg_values(wine, UNINSTALL_KEY)
            assert entry["DisplayVersion"] == next_version
            assert entry["InstallLocation"] == folder_path
        else:
            entry = only_msi_product(wine)[1]
            assert entry["DisplayVersion"] == next_version.split("-")[0].split("+")[0]
            assert reg_values(wine, PRODUCT_KEY)["InstallDir"] == folder_path + "\\"
        print(f"{kind}: update from accepting the prompt to {next_version} registered: "
              f"{time.monotonic() - accepted:.1f} s")
        # The new program asks for updates as the next version, its pages carry its version.
        assert network.site.wait_for(lambda r: r["path"] == MANIFEST_PATH and r["headers"].get(
            "User-Agent") == f"korvaset-updater/{next_version}", timeout=120)
        marker = f"window.__KV_DESKTOP='{next_version}';"
        stand_in.wait_for(lambda r: r.get("call") == "Navigate"
                          and any(marker in script for script in r.get("scripts", [])),
                          what="the new program's first page with its marker")

        [folder] = set(temp.glob(f"Korvaset-{next_version}-updater-*")) - updater_folders
        suffix = ".exe" if kind == "nsis" else ".msi"
        assert sorted(p.name for p in folder.iterdir()) == \
            [f"Korvaset-{next_version}-installer{suffix}"]
        # The guard ran from a folder of its own (a copy of the installed one: the installer
        # replaced that), heard the page and ended; nothing was taken back or recorded.
        [guard_folder] = set(temp.glob("korvaset-update-guard-*")) - guard_folders
        assert [p.name for p in guard_folder.iterdir()] == ["korvaset-update-guard.exe"]
        wait_until(lambda: not guards_running(wine), timeout=60, what="the guard to end")
        assert not user.update_state.exists() or sorted(
            p.name for p in user.update_state.iterdir()) == []
        assert (user.install / "korvaset-update-guard.exe").is_file()
        assert tree_of(web_data) == web_data_before
        assert stand_in.violations() == []
    finally:
        for pid in programs_running(wine, program_path):
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not programs_running(wine, program_path), what="the program to end")
