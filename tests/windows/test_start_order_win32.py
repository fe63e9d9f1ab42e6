"""The whole start of the Windows program with the stand-in runtime beside it: the window titled
"Korvaset" exists (its web view on the start page) before the update check asks the update
server anything; an offered update shows the task dialog "Güncelleme var", and accepting it
starts the verified installer (a real NSIS package that records its command line) and ends the
program with exit code 0."""
import subprocess

from harness.updates import HOST, MANIFEST_PATH
from test_update_win32 import nsis_installer, serve_package, signer, wait_for  # noqa: F401
from test_webview_win32 import run  # noqa: F401


def test_the_window_comes_first_and_an_accepted_update_hands_over_to_the_installer(
        run, wine, display, network, signer, nsis_installer, tmp_path):
    serve_package(network, nsis_installer, signer.sign(nsis_installer))
    log = tmp_path / "cmdline.txt"
    # Stamped as the NSIS installer ships it, so it asks for the NSIS package.
    si = run(installer_kind="nsis",
             env={"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
                      "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca),
                      "KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey,
                      "KORVASET_RECORDER_LOG": wine.windows_path(log)})
    si.ready()
    wine.find_window("Korvaset")
    asked = network.site.wait_for(lambda r: r["host"] == HOST and r["path"] == MANIFEST_PATH)
    assert asked, "the update check never asked"
    (first_page,) = si.calls_of("Navigate")
    assert asked[0]["time"] * 1000 >= first_page["t"]

    prompt = wine.find_window("Güncelleme var")
    env = {"DISPLAY": display.name}
    subprocess.run(["xdotool", "windowactivate", "--sync", prompt], env=env, capture_output=True)
    # Enter presses the first button, "Şimdi güncelle"; the dialog may take a moment to take
    # the focus after it is mapped, so the key is repeated until the installer runs.
    for _ in range(10):
        subprocess.run(["xdotool", "key", "Return"], env=env)
        if log.exists() or si.proc.poll() is not None:
            break
        subprocess.run(["sleep", "1"])
    cmdline = wait_for(log)
    assert " /P /UPDATE /R /ARGS" in cmdline, cmdline
    assert si.proc.wait(timeout=60) == 0
