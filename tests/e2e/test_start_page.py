"""The embedded start page: it probes the hosted application, hands the window over to the
sign-in address, or shows the offline notice whose button tries again."""
import subprocess
import time

import pytest

from harness.net import Response
from harness.shell import wait_until

APP = "app.korvaset.test"
GREEN = "#3ecf8e"  # the logo tile and the retry button

GIRIS = """<!doctype html><meta charset=utf-8><body>giriş<script>
  const r = (w) => fetch('/report?' + new URLSearchParams(w), {cache: 'no-store'});
  r({step: 'giris', href: location.href, len: history.length});
  setTimeout(() => { history.back(); }, 300);
  setTimeout(() => r({step: 'after-back', href: location.href}), 2000);
</script></body>"""


def probes(network):
    return network.site.find(lambda r: r["host"] == APP and r["path"] == "/manifest.webmanifest")


@pytest.mark.parametrize("status", [200, 404, 500])
def test_answered_probe_hands_over_to_sign_in_for_good(start_shell, network, status):
    network.site.route(APP, "/manifest.webmanifest", Response(status, "x"))
    network.site.page(APP, "/giris", GIRIS)
    network.site.route(APP, "/report", Response(204))
    shell = start_shell()
    shell.wait_window()
    giris = network.site.wait_for(lambda r: r["query"].get("step") == "giris")
    assert giris, "the window never reached the sign-in address"
    assert giris[0]["query"]["href"] == f"https://{APP}/giris"
    after = network.site.wait_for(lambda r: r["query"].get("step") == "after-back")
    # Going back left the page where it was: the start page is not in the history.
    assert after and after[0]["query"]["href"] == f"https://{APP}/giris"
    assert len(probes(network)) == 1
    probe = probes(network)[0]
    assert probe["headers"].get("Cache-Control", "").lower() in ("no-cache", "no-store", "")


def green_pixels(path, geometry=None):
    crop = ["-crop", geometry, "+repage"] if geometry else []
    out = subprocess.run(["convert", str(path), *crop, "-fill", "black", "+opaque", GREEN,
                          "-fill", "white", "-opaque", GREEN, "-format", "%[fx:mean*w*h]",
                          "info:"], capture_output=True, text=True, check=True).stdout
    return int(float(out))


def green_box_below(path, top):
    """Bounding box (x, y, w, h) of the green pixels below `top` (the retry button)."""
    out = subprocess.run(["convert", str(path), "-crop", f"10000x10000+0+{top}", "+repage",
                          "-fill", "black", "+opaque", GREEN, "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout
    size, x, y = out.split("+")
    w, h = size.split("x")
    return int(x), int(y) + top, int(w), int(h)


def test_offline_notice_and_retry(start_shell, network, artifacts):
    # The hosted application's server drops every connection without an answer.
    network.site.route(APP, "/manifest.webmanifest", Response(drop=True))
    shell = start_shell()
    wid = shell.wait_window()
    width, height = shell.geometry(wid)
    # The offline notice adds the green button below the logo.
    lower_half = f"{width}x{height // 2}+0+{height // 2 + 20}"

    def offline():
        shot = shell.screenshot(wid, artifacts / "offline.png")
        return green_pixels(shot, lower_half) > 1500

    wait_until(offline, timeout=20, interval=0.5, message="the offline notice never showed")
    x, y, w, h = green_box_below(artifacts / "offline.png", height // 2 + 20)
    assert 60 < w < 300 and 20 < h < 80, (w, h)

    # The hosted application is back but slow: pressing the button shows the loading line
    # again and sends a second probe, which is left hanging.
    first_attempts = len(probes(network))
    network.site.route(APP, "/manifest.webmanifest", Response(hang=True))
    shell.click(wid, x + w // 2, y + h // 2)
    assert len(network.site.wait_for(lambda r: r["path"] == "/manifest.webmanifest", timeout=20,
                                     count=first_attempts + 1)) == first_attempts + 1
    time.sleep(1)
    shot = shell.screenshot(wid, artifacts / "loading-again.png")
    assert green_pixels(shot, lower_half) < 200


def test_silent_server_shows_loading_until_the_time_limit(start_shell, network, artifacts):
    network.site.route(APP, "/manifest.webmanifest", Response(hang=True))
    shell = start_shell()
    wid = shell.wait_window()
    started = network.site.wait_for(lambda r: r["path"] == "/manifest.webmanifest", timeout=20)
    assert started
    width, height = shell.geometry(wid)
    lower_half = f"{width}x{height // 2}+0+{height // 2 + 20}"
    time.sleep(2)
    shot = shell.screenshot(wid, artifacts / "loading.png")
    assert green_pixels(shot, lower_half) < 200, "the offline notice came too early"

    def offline():
        return green_pixels(shell.screenshot(wid, artifacts / "offline-after-limit.png"),
                            lower_half) > 1500

    wait_until(offline, timeout=30, interval=1, message="the offline notice never came")
    assert time.time() - started[0]["time"] >= 7.5
