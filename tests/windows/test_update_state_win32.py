"""What the Windows program keeps of an update that was taken back, under Wine with the stand-in
runtime: the state file in the user's local data (update-state.json, as the update guard leaves
it) makes the program say once, at its start, that the update could not be completed, and keeps
its update check silent about the failed version while a later one is offered as usual."""
import json
import shutil
import subprocess
import time

import pytest
from harness.net import Response
from harness.updates import HOST, MANIFEST_PATH
from installers import User, wait_until, windows_titled
from test_update_win32 import PACKAGE, nsis_installer, signer  # noqa: F401 (fixtures)
from test_webview_win32 import close, run  # noqa: F401 (a fixture)

PROMPT = "Güncelleme var"
NOTICE = "Güncelleme"
# Long enough for a prompt that was going to come after the check had its answer.
QUIET_SECONDS = 3


@pytest.fixture
def state_file(wine):
    folder = User(wine).local / "com.korvaset.masaustu-update"
    shutil.rmtree(folder, ignore_errors=True)
    yield folder / "update-state.json"
    shutil.rmtree(folder, ignore_errors=True)


def offer(network, signer, package, version):
    signature = signer.sign(package, f"timestamp:1\tfile:setup.exe\tversion:{version}")
    manifest = {"version": version, "notes": "Yeni sürüm",
                "platforms": {"windows-x86_64-nsis": {"url": f"https://{HOST}{PACKAGE}",
                                                      "signature": signature}}}
    network.site.route(HOST, MANIFEST_PATH, Response(200, json.dumps(manifest),
                                                     {"Content-Type": "application/json"}))


def start(run, wine, network, signer):
    si = run(installer_kind="nsis",
             env={"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
                  "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca),
                  "KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey})
    si.ready()
    return si


def checks(network):
    return len([r for r in network.site.requests
                if r["host"] == HOST and r["path"] == MANIFEST_PATH])


def test_a_taken_back_update_is_told_once_and_its_version_is_not_offered_again(
        run, wine, display, network, signer, nsis_installer, state_file):
    state_file.parent.mkdir(parents=True)
    state_file.write_text(json.dumps({"failedVersion": "0.2.0", "noticePending": True}))
    offer(network, signer, nsis_installer, "0.2.0")

    si = start(run, wine, network, signer)
    notice = wine.find_window(NOTICE)
    # Told once: the program clears the flag as it shows the notice, and keeps the version.
    wait_until(lambda: json.loads(state_file.read_text()) == {"failedVersion": "0.2.0"},
               what="the notice to be marked as shown")
    subprocess.run(["xdotool", "windowactivate", "--sync", notice, "key", "Return"],
                   env={"DISPLAY": display.name}, capture_output=True)
    assert network.site.wait_for(lambda r: r["path"] == MANIFEST_PATH, timeout=60)
    time.sleep(QUIET_SECONDS)
    assert not windows_titled(display, PROMPT)
    assert not windows_titled(display, NOTICE)
    assert [r["path"] for r in network.site.requests if r["host"] == HOST] == [MANIFEST_PATH]
    close(wine, display)
    assert si.proc.wait(timeout=60) == 0

    # The next start: no notice, and a later version is offered as usual.
    offer(network, signer, nsis_installer, "0.3.0")
    si = start(run, wine, network, signer)
    wine.find_window(PROMPT)
    assert checks(network) == 2
    assert not windows_titled(display, NOTICE)
    assert json.loads(state_file.read_text()) == {"failedVersion": "0.2.0"}
    si.proc.kill()
    si.proc.wait(timeout=60)
