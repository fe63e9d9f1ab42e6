"""The Windows program's update under Wine against a loopback update server that misbehaves the
way real networks and servers do: an answer that stops after its head, one that comes a byte a
second, and a redirect (or a package address) that would leave https. A download that stops
moving ends in the one "Güncelleme" notice within the limit, a check ends silently; nothing is
written and nothing is started, and nothing goes out over plain http although the proxy would
carry it. The program runs beside the stand-in WebView2 runtime (test_start_order_win32.py)."""
import json
import time

import pytest
from harness.net import Response
from harness.updates import HOST, MANIFEST_PATH
from installers import answer_prompt, windows_titled
from test_update_win32 import (PACKAGE, nsis_installer, signer,  # noqa: F401 (fixtures)
                               updater_folders)
from test_webview_win32 import run  # noqa: F401 (a fixture)

PROMPT = "Güncelleme var"
NOTICE = "Güncelleme"
# The connect and stall limits these tests give the program (a test build reads them from
# KORVASET_TEST_TRANSFER_LIMIT_MS); the product's are 30 s, which one case keeps.
LIMIT_MS = 3000
PRODUCT_LIMIT_S = 30
# What a loaded machine (and Wine) may add between a limit running out and what the test sees.
SLACK_S = 15
QUIET_SECONDS = 3
PLAIN = "/indir/duz"  # a path that answers over plain http too, if anything asks


def manifest_text(signature, scheme="https"):
    return json.dumps({"version": "0.2.0", "notes": "Yeni sürüm",
                       "platforms": {"windows-x86_64-nsis": {"url": f"{scheme}://{HOST}{PACKAGE}",
                                                             "signature": signature}}})


def slow(how, body, headers=None):
    """The answer of a server that stops moving: its head, then nothing or a byte a second."""
    return Response(200, body, headers, stall=how.startswith("the head, then nothing"),
                    trickle=1.0 if how == "a byte a second" else None)


def start(run, wine, network, signer, tmp_path, limits=True):
    log = tmp_path / "cmdline.txt"
    env = {"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
           "KORVASET_TEST_CA_FILE": wine.windows_path(network.ca),
           "KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey,
           "KORVASET_RECORDER_LOG": wine.windows_path(log)}
    if limits:
        env["KORVASET_TEST_TRANSFER_LIMIT_MS"] = str(LIMIT_MS)
    si = run(installer_kind="nsis", env=env)
    si.ready()
    wine.find_window("Korvaset")
    return si, log


def accept(display, si):
    """Enter on the prompt ("Şimdi güncelle", its default button)."""
    answer_prompt(display, PROMPT, si.proc)


@pytest.mark.parametrize("how", ["the head, then nothing", "a byte a second",
                                 "the head, then nothing, under the product's limits"])
def test_a_download_that_stops_moving_ends_in_the_one_notice_within_the_limit(
        run, wine, display, network, signer, nsis_installer, tmp_path, how):
    signature = signer.sign(nsis_installer)
    network.site.route(HOST, MANIFEST_PATH, Response(200, manifest_text(signature),
                                                     {"Content-Type": "application/json"}))
    network.site.route(HOST, PACKAGE, slow(how, nsis_installer))
    product = "product" in how
    limit = PRODUCT_LIMIT_S if product else LIMIT_MS / 1000
    before = updater_folders(wine)
    si, log = start(run, wine, network, signer, tmp_path, limits=not product)
    wine.find_window(PROMPT)
    accept(display, si)

    wine.find_window(NOTICE, timeout=limit + 60)
    shown_at = time.time()
    left = network.site.wait_for_hangup(PACKAGE, timeout=10)
    assert left, "the program never let go of the package's connection"
    gave_up = left["left_at"] - left["head_at"]
    print(f"{how}: gave up {gave_up:.1f} s after the head, notice "
          f"{shown_at - left['head_at']:.1f} s after it (limit {limit:.0f} s)")
    assert limit - 0.5 <= gave_up <= limit + SLACK_S
    assert shown_at - left["head_at"] <= limit + SLACK_S
    if how == "a byte a second":
        assert 0 < left["sent"] < len(nsis_installer)
    # Nothing written, nothing started, the program goes on.
    assert updater_folders(wine) == before
    assert not log.exists()
    assert si.proc.poll() is None
    assert len(windows_titled(display, "Korvaset")) == 1


def test_a_download_redirected_to_plain_http_ends_in_the_one_notice(
        run, wine, display, network, signer, nsis_installer, tmp_path):
    signature = signer.sign(nsis_installer)
    network.site.route(HOST, MANIFEST_PATH, Response(200, manifest_text(signature),
                                                     {"Content-Type": "application/json"}))
    # The genuine package, one hop away over plain http, which the proxy would carry.
    network.site.route(HOST, PACKAGE, Response(302, "", {"Location": f"http://{HOST}{PLAIN}"}))
    network.site.route(HOST, PLAIN, Response(200, nsis_installer))
    before = updater_folders(wine)
    si, log = start(run, wine, network, signer, tmp_path)
    wine.find_window(PROMPT)
    accept(display, si)
    wine.find_window(NOTICE, timeout=60)
    assert not network.site.find(lambda r: r["scheme"] == "http")
    assert updater_folders(wine) == before
    time.sleep(QUIET_SECONDS)  # long enough for an installer that was going to start
    assert not log.exists()
    assert si.proc.poll() is None


@pytest.mark.parametrize("how", ["the head, then nothing", "a byte a second",
                                 "a redirect to plain http", "a package address over plain http"])
def test_a_check_that_stops_moving_or_leaves_https_ends_silently(
        run, wine, display, network, signer, nsis_installer, tmp_path, how):
    signature = signer.sign(nsis_installer)
    text = manifest_text(signature,
                         "http" if how == "a package address over plain http" else "https")
    json_type = {"Content-Type": "application/json"}
    network.site.route(HOST, PACKAGE, Response(200, nsis_installer))
    if how == "a redirect to plain http":
        network.site.route(HOST, MANIFEST_PATH,
                           Response(302, "", {"Location": f"http://{HOST}{PLAIN}"}))
        network.site.route(HOST, PLAIN, Response(200, text, json_type))
    elif how == "a package address over plain http":
        network.site.route(HOST, MANIFEST_PATH, Response(200, text, json_type))
    else:
        network.site.route(HOST, MANIFEST_PATH, slow(how, text, json_type))
    limit = LIMIT_MS / 1000
    si, log = start(run, wine, network, signer, tmp_path)
    if how in ("the head, then nothing", "a byte a second"):
        left = network.site.wait_for_hangup(MANIFEST_PATH, timeout=limit + 60)
        assert left, "the check never let go of the manifest's connection"
        assert limit - 0.5 <= left["left_at"] - left["head_at"] <= limit + SLACK_S
    else:
        assert network.site.wait_for(lambda r: r["path"] == MANIFEST_PATH)
    time.sleep(QUIET_SECONDS)
    assert not windows_titled(display, PROMPT) and not windows_titled(display, NOTICE)
    assert si.proc.poll() is None
    assert not network.site.find(lambda r: r["scheme"] == "http")
    assert not network.site.find(lambda r: r["path"] == PACKAGE)
    assert not log.exists()
