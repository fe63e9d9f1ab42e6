"""The web view's environment: a data folder per user that keeps cookies and storage across
runs, media that may play without a gesture, and sizes that follow the desktop's scale."""
import struct
import time

from harness.desktop import Display, User
from harness.net import Network, Response
from harness.shell import Shell, wait_until

APP = "app.korvaset.test"

STORAGE_PAGE = """<!doctype html><meta charset=utf-8><script>
  const r = (w) => fetch('/report?' + new URLSearchParams(w), {cache: 'no-store'});
  r({cookie: document.cookie, stored: String(localStorage.getItem('oturum'))});
  document.cookie = 'sid=abc123; Max-Age=86400; Path=/; Secure';
  localStorage.setItem('oturum', 'kalici');
  setTimeout(() => r({saved: 1}), 300);
</script>"""


def serve_app(network, giris):
    network.site.route(APP, "/manifest.webmanifest", Response(200, "{}"))
    network.site.page(APP, "/giris", giris)
    network.site.route(APP, "/report", Response(204))


def run_once(procs, user, network):
    shell = Shell(procs, user, network)
    wid = shell.wait_window()
    network.site.wait_for(lambda r: r["query"].get("saved"), count=1 + len(
        network.site.find(lambda r: r["query"].get("saved"))))
    time.sleep(0.5)
    shell.close(wid)
    assert shell.wait_exit(30) == 0
    return [r for r in network.site.reports(APP) if "cookie" in r]


def test_cookies_and_storage_survive_a_restart_in_the_users_data_folder(procs, user, network):
    serve_app(network, STORAGE_PAGE)
    first = run_once(procs, user, network)
    assert first[-1]["cookie"] == "" and first[-1]["stored"] == "null"
    folder = user.data / "com.korvaset.masaustu"
    assert folder.is_dir()
    second = run_once(procs, user, network)
    assert second[-1]["cookie"] == "sid=abc123"
    assert second[-1]["stored"] == "kalici"


def test_two_users_have_separate_data_folders(procs, display, tmp_path, network):
    serve_app(network, STORAGE_PAGE)
    alice = User(procs, display, root=tmp_path / "alice")
    bob = User(procs, display, root=tmp_path / "bob")
    run_once(procs, alice, network)
    seen_by_bob = run_once(procs, bob, network)
    assert seen_by_bob[-1]["cookie"] == "" and seen_by_bob[-1]["stored"] == "null"
    assert (alice.data / "com.korvaset.masaustu").is_dir()
    assert (bob.data / "com.korvaset.masaustu").is_dir()


def wav(seconds=1, rate=8000):
    frames = b"\x00\x00" * int(seconds * rate)
    return (b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
            + b"data" + struct.pack("<I", len(frames)) + frames)


def test_media_plays_without_a_user_gesture(start_shell, network):
    serve_app(network, """<!doctype html><meta charset=utf-8><script>
      const r = (w) => fetch('/report?' + new URLSearchParams(w), {cache: 'no-store'});
      const a = new Audio('/ses.wav');
      a.play().then(() => r({play: 'ok'}), (e) => r({play: e.name}));
    </script>""")
    network.site.route(APP, "/ses.wav", Response(200, wav(), {"Content-Type": "audio/wav"}))
    shell = start_shell()
    shell.wait_window()
    got = network.site.wait_for(lambda r: "play" in r["query"], timeout=30)
    assert got and got[0]["query"]["play"] == "ok"


def test_window_follows_the_desktop_scale(procs, tmp_path):
    display = Display(procs, width=3200, height=2400)
    user = User(procs, display, root=tmp_path / "scaled")
    network = Network(tmp_path / "net")
    try:
        serve_app(network, "<p>scaled</p>")
        shell = Shell(procs, user, network, extra_env={"GDK_SCALE": "2"})
        wid = shell.wait_window()
        wait_until(lambda: shell.geometry(wid) == (2732, 1720),
                   message=f"size {shell.geometry(wid)}")
        shell.resize(wid, 1000, 800)
        time.sleep(0.5)
        assert shell.geometry(wid) == (2048, 1280)
    finally:
        network.stop()
