"""The main window as a user meets it: size, title, the desktop marker, the navigation,
new-window and download policies, and how the process ends."""
import time

from harness.net import Response
from harness.shell import wait_until

APP = "app.korvaset.test"

REPORTER = """
<script>
  function report(what) {
    fetch('/report?' + new URLSearchParams(what), {cache: 'no-store'});
  }
</script>"""


def hosted_page(body):
    return f"<!doctype html><html><head><meta charset=utf-8>{REPORTER}</head><body>{body}</body></html>"


def serve_app(network, giris_body):
    """The hosted application: the probe answers and the sign-in page is `giris_body`."""
    site = network.site
    site.route(APP, "/manifest.webmanifest", Response(200, "{}", {"Content-Type": "application/json"}))
    site.page(APP, "/giris", hosted_page(giris_body))
    site.route(APP, "/report", Response(204))


def test_window_opens_at_its_size_and_title_and_cannot_shrink_below_minimum(start_shell, network):
    serve_app(network, "")
    shell = start_shell()
    wid = shell.wait_window()
    assert shell.title(wid) == "Korvaset"
    wait_until(lambda: shell.geometry(wid) == (1366, 860), message=f"size {shell.geometry(wid)}")
    shell.resize(wid, 400, 300)
    time.sleep(0.5)
    w, h = shell.geometry(wid)
    assert (w, h) == (1024, 640)
    shell.resize(wid, 1600, 1000)
    wait_until(lambda: shell.geometry(wid) == (1600, 1000), message="cannot grow")
    shell.close(wid)
    assert shell.wait_exit(20) == 0


def test_desktop_marker_in_top_frame_only(start_shell, network):
    serve_app(network, """
      <script>report({frame: 'top', kv: String(window.__KV_DESKTOP)})</script>
      <iframe src="/frame"></iframe>""")
    network.site.page(APP, "/frame", hosted_page(
        "<script>report({frame: 'sub', kv: String(window.__KV_DESKTOP)})</script>"))
    shell = start_shell()
    shell.wait_window()
    reports = network.site.wait_for(lambda r: r["path"] == "/report", count=2)
    by_frame = {r["query"]["frame"]: r["query"]["kv"] for r in reports}
    assert by_frame == {"top": "0.1.0", "sub": "undefined"}


def test_refused_navigation_stays_and_hands_off_once(start_shell, network, user):
    serve_app(network, """
      <a id=out href="https://example.org/somewhere?q=1">out</a>
      <script>
        report({step: 'loaded', href: location.href});
        setTimeout(() => document.getElementById('out').click(), 300);
        setTimeout(() => report({step: 'after', href: location.href}), 2500);
      </script>""")
    network.site.page("example.org", "/somewhere", "<p>must not load inside the window</p>")
    shell = start_shell()
    shell.wait_window()
    after = network.site.wait_for(lambda r: r["query"].get("step") == "after", timeout=30)
    assert after and after[0]["query"]["href"] == f"https://{APP}/giris"
    wait_until(lambda: user.opened(), message="nothing reached the default handler")
    time.sleep(1)
    assert user.opened() == ["https://example.org/somewhere?q=1"]


BIG_LINK = "position:fixed;left:0;top:0;width:400px;height:200px;display:block;background:#ccc"


def test_blank_link_and_window_open_go_to_the_default_handler(start_shell, network, user):
    serve_app(network, f"""
      <a id=blank target=_blank style="{BIG_LINK}" href="https://www.example.org/new">new</a>
      <script>
        report({{ready: 1}});
        setTimeout(() => report({{opened: String(window.open('mailto:destek@korvaset.test'))}}), 300);
      </script>""")
    shell = start_shell()
    wid = shell.wait_window()
    network.site.wait_for(lambda r: r["query"].get("ready"))
    shell.click(wid, 100, 100)
    wait_until(lambda: len(user.opened()) >= 2, message=f"opened: {user.opened()}")
    time.sleep(1)
    assert sorted(user.opened()) == ["https://www.example.org/new", "mailto:destek@korvaset.test"]
    assert shell.windows() == [wid]


def test_mailto_navigation_is_handed_off(start_shell, network, user):
    serve_app(network, """
      <script>setTimeout(() => { location.href = 'tel:+905551112233'; }, 300);
              setTimeout(() => report({href: location.href}), 2000);</script>""")
    shell = start_shell()
    shell.wait_window()
    r = network.site.wait_for(lambda r: "href" in r["query"])
    assert r[0]["query"]["href"] == f"https://{APP}/giris"
    assert user.opened() == ["tel:+905551112233"]


def test_finished_download_is_revealed(start_shell, network, user, procs):
    user.start_file_manager(procs)
    serve_app(network, '<script>setTimeout(() => { location.href = "/rapor.csv"; }, 300);</script>')
    network.site.route(APP, "/rapor.csv", Response(
        200, "a,b\n1,2\n", {"Content-Type": "text/csv",
                            "Content-Disposition": 'attachment; filename="rapor.csv"'}))
    shell = start_shell()
    shell.wait_window()
    shown = wait_until(lambda: user.revealed(), message="download was not revealed")
    assert len(shown) == 1 and shown[0]["uris"][0].endswith("/rapor.csv")
    path = shown[0]["uris"][0].removeprefix("file://")
    assert open(path).read() == "a,b\n1,2\n"


def test_window_creation_failure_exits_101(start_shell, network):
    shell = start_shell(extra_env={"KORVASET_TEST_FAIL_WINDOW": "1"})
    assert shell.wait_exit(30) == 101
    assert "Failed to setup app: " in shell.output()
    assert not network.site.requests
