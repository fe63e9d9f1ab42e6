"""The engine's processes behind the window ending or freezing, with the real engine: the page's
process ended by SIGKILL, SIGSEGV or SIGABRT (as a crash or the out-of-memory killer would) comes
back by itself with the user's sign-in, at most three times a minute before the user is asked;
a page that stops answering is asked about, and the question goes when it answers again; the
network process ending leaves the window working. Each test writes what it measured to
timings.json among its artefacts."""
import json
import re
import signal
import time

from harness import dialogs, engine
from harness.dialogs import a11y_tree, enable_accessibility, find_all
from harness.net import Response
from harness.shell import wait_until, x

APP = "app.korvaset.test"
CRASH_TITLE = "Sayfa kapandı"
CRASH_TEXT = ("Sayfa beklenmedik biçimde kapandı. Korvaset sayfayı birkaç kez yeniden açtı, ama "
              "sayfa yine kapandı.\n\nBaşlangıç sayfasını yeniden yükleyebilir ya da Korvaset'i "
              "kapatabilirsiniz.")
HANG_TITLE = "Sayfa yanıt vermiyor"
HANG_TEXT = ("Sayfa yanıt vermiyor.\n\nBiraz bekleyebilir ya da sayfayı yeniden yükleyebilirsiniz. "
             "Yeniden yüklerseniz sayfada kaydedilmemiş değişiklikler kaybolabilir.")
COOKIE = "oturum=acik"

# The whole page is one link, so a click anywhere navigates. Each document reports once it has
# been drawn, with a number of its own and the cookie it sees.
PAGE = """<!doctype html><meta charset=utf-8><title>sayfa</title>
<body style="margin:0"><a href="/ikinci"
  style="position:fixed;inset:0;display:block;background:#3ecf8e">ileri</a>
<script>
  const id = Math.random().toString(36).slice(2);
  const report = (what) => fetch('/report?' + new URLSearchParams(Object.assign(
      {page: location.pathname, id, cookie: document.cookie}, what)), {cache: 'no-store'});
  addEventListener('load', () => requestAnimationFrame(() => setTimeout(() => report(
      {step: 'shown'}))));
  %s
</script>"""


def serve(network, script=""):
    site = network.site
    site.route(APP, "/manifest.webmanifest", Response(200, "{}"))
    html = PAGE % script

    def page(req):
        # The sign-in is set once; every later request must bring it back by itself.
        headers = {"Content-Type": "text/html; charset=utf-8"}
        if COOKIE not in req["headers"].get("Cookie", ""):
            headers["Set-Cookie"] = f"{COOKIE}; Path=/; Max-Age=3600"
        return Response(200, html, headers)

    site.route(APP, "/giris", page)
    site.route(APP, "/ikinci", page)
    site.route(APP, "/report", Response(204))


def shown(network):
    return [r for r in network.site.reports(APP) if r.get("step") == "shown"]


def wait_shown(network, count, timeout=20):
    """The `count`th document shown, and when the server heard of it."""
    found = wait_until(lambda: len(shown(network)) >= count and shown(network), timeout,
                       message=f"page shown {len(shown(network))} times, not {count}")
    report = found[count - 1]
    heard = next(r["time"] for r in network.site.find(lambda r: r["path"] == "/report")
                 if r["query"].get("id") == report["id"] and r["query"].get("step") == "shown")
    return report, heard


def page_requests(network):
    return network.site.find(lambda r: r["host"] == APP and r["path"] in ("/giris", "/ikinci"))


def save(artifacts, timings):
    (artifacts / "timings.json").write_text(json.dumps(timings, indent=2))


def question(shell, title):
    wins = shell.windows(f"^{re.escape(title)}$")
    return wins[0] if wins else None


def position(shell, wid):
    out = x(shell.env, "xdotool", "getwindowgeometry", str(wid)).stdout
    return tuple(int(v) for v in re.search(r"Position: (-?\d+),(-?\d+)", out).groups())


def type_into(shell, wid):
    """A key press in the page, as a user's; returns when it was sent."""
    dialogs.activate(shell, wid)
    x(shell.env, "xdotool", "key", "a")
    return time.time()


def start(start_shell, network, user, accessible=False):
    if accessible:
        enable_accessibility(user)
    shell = start_shell()
    wid = shell.wait_window()
    first, _ = wait_shown(network, 1)
    return shell, wid, first


def dialog_in_tree(shell, title):
    tree = wait_until(lambda: find_all(a11y_tree(shell.env, shell.pid), name=title),
                      message=f"{title!r} is not in the accessibility tree")
    node = tree[0]
    return ([n["name"] for n in find_all([node], role="label")],
            [n["name"] for n in find_all([node], role="push button")],
            [n["name"] for n in find_all([node], role="icon")])


def test_an_ended_page_comes_back_signed_in_until_it_keeps_ending(start_shell, network, user,
                                                                   artifacts):
    serve(network)
    shell, wid, first = start(start_shell, network, user, accessible=True)
    assert first["cookie"] == COOKIE
    timings = {}
    previous = None
    for number, sig in enumerate([signal.SIGKILL, signal.SIGSEGV, signal.SIGABRT], start=2):
        pid = engine.only_child(shell, engine.WEB, other_than=[previous])
        ended, sent = engine.end(pid, sig)
        report, heard = wait_shown(network, number)
        # The same address in a new document, with the sign-in the engine kept.
        assert report["page"] == "/giris" and report["id"] != first["id"]
        assert report["cookie"] == COOKIE
        assert COOKIE in page_requests(network)[-1]["headers"].get("Cookie", "")
        timings[signal.Signals(sig).name] = {"signals sent": sent,
                                             "end to page shown s": round(heard - ended, 3)}
        previous = pid
    assert shell.windows("^Korvaset$") == [wid]

    # A fourth end within the minute: the user is asked, and nothing loads meanwhile.
    pid = engine.only_child(shell, engine.WEB, other_than=[previous])
    ended, _ = engine.end(pid, signal.SIGKILL)
    asked = wait_until(lambda: question(shell, CRASH_TITLE), timeout=10,
                       message="no question after the fourth end")
    timings["end to crash-loop question s"] = round(time.time() - ended, 3)
    labels, buttons, icons = dialog_in_tree(shell, CRASH_TITLE)
    assert CRASH_TEXT in labels
    assert buttons == ["Başlangıç sayfasını yükle", "Korvaset'i kapat"]
    assert icons == ["Warning"]
    requests = len(page_requests(network))
    time.sleep(3)
    assert len(page_requests(network)) == requests, "the page loaded while the question was open"
    assert len(shown(network)) == 4

    # Its first button (Enter) loads the start page, which hands over to the signed-in page.
    dialogs.press(shell, asked, "Return")
    report, _ = wait_shown(network, 5)
    assert report["page"] == "/giris" and report["cookie"] == COOKIE
    assert not question(shell, CRASH_TITLE)

    # Still the same minute: the next end asks again; its second button ends Korvaset normally.
    pid = engine.only_child(shell, engine.WEB, other_than=[pid])
    engine.end(pid, signal.SIGKILL)
    asked = wait_until(lambda: question(shell, CRASH_TITLE), timeout=10,
                       message="no question after the fifth end")
    dialogs.press(shell, asked, "Tab", "Return")
    assert shell.wait_exit(20) == 0
    save(artifacts, timings)


def test_a_page_that_stops_answering_is_asked_about(start_shell, network, user, artifacts):
    serve(network)
    shell, wid, first = start(start_shell, network, user, accessible=True)
    timings = {}
    pid = engine.only_child(shell, engine.WEB)

    # Frozen while nobody touches it: the shell's own check notices.
    with engine.Stopped(pid) as stopped:
        asked = wait_until(lambda: question(shell, HANG_TITLE), timeout=15, interval=0.05,
                           message="a frozen page was never noticed")
        timings["stop to question, no input s"] = round(time.time() - stopped.at, 3)
        labels, buttons, icons = dialog_in_tree(shell, HANG_TITLE)
        assert HANG_TEXT in labels
        assert buttons == ["Bekle", "Yeniden yükle"]
        # The window is the shell's own and keeps working: the window manager moves it.
        before = position(shell, wid)
        x(shell.env, "xdotool", "windowmove", str(wid), str(before[0] - 200),
          str(before[1] - 100))
        wait_until(lambda: position(shell, wid) != before, message="the window did not move")
        # The page answers again: the question goes by itself.
        resumed = stopped.resume()
        wait_until(lambda: not question(shell, HANG_TITLE), timeout=10, interval=0.05,
                   message="the question stayed after the page answered")
        timings["resume to question gone s"] = round(time.time() - resumed, 3)
    assert len(shown(network)) == 1, "the page was loaded again"

    # "Bekle" (Enter): the question goes and the same page goes on once it answers.
    with engine.Stopped(pid):
        # A key press: the engine itself calls the page unresponsive about 3 s later.
        pressed = type_into(shell, wid)
        asked = wait_until(lambda: question(shell, HANG_TITLE), timeout=15, interval=0.05,
                           message="a frozen page was never noticed after a key press")
        timings["key press to question s"] = round(time.time() - pressed, 3)
        dialogs.press(shell, asked, "Return")
        wait_until(lambda: not question(shell, HANG_TITLE), message="Bekle left the question")
    time.sleep(1)
    assert len(shown(network)) == 1 and not engine.gone(pid)

    # "Yeniden yükle": the shell ends the frozen process and the page comes back signed in.
    with engine.Stopped(pid):
        type_into(shell, wid)
        asked = wait_until(lambda: question(shell, HANG_TITLE), timeout=15, interval=0.05,
                           message="a frozen page was never noticed the third time")
        dialogs.press(shell, asked, "Tab", "Return")
        chosen = time.time()
        wait_until(lambda: engine.gone(pid), timeout=10, message="the frozen process lived on")
        report, heard = wait_shown(network, 2)
        timings["reload chosen to page shown s"] = round(heard - chosen, 3)
    assert report["page"] == "/giris" and report["cookie"] == COOKIE
    assert not question(shell, HANG_TITLE)

    # Closing the window while a question is open ends Korvaset normally.
    pid = engine.only_child(shell, engine.WEB, other_than=[pid])
    with engine.Stopped(pid):
        type_into(shell, wid)
        wait_until(lambda: question(shell, HANG_TITLE), timeout=15, interval=0.05,
                   message="a frozen page was never noticed the fourth time")
        shell.close(wid)
        assert shell.wait_exit(20) == 0
    save(artifacts, timings)


def test_the_network_process_ending_leaves_the_window_working(start_shell, network, user,
                                                               artifacts):
    serve(network)
    shell, wid, first = start(start_shell, network, user)
    pid = engine.only_child(shell, engine.NETWORK)
    ended, _ = engine.end(pid, signal.SIGKILL)
    time.sleep(0.5)
    clicked = time.time()
    shell.click(wid, 400, 300)
    report, heard = wait_shown(network, 2)
    assert report["page"] == "/ikinci" and report["cookie"] == COOKIE
    assert COOKIE in page_requests(network)[-1]["headers"].get("Cookie", "")
    assert engine.only_child(shell, engine.NETWORK) != pid
    save(artifacts, {"click to next page shown s": round(heard - clicked, 3)})
    shell.close(wid)
    assert shell.wait_exit(20) == 0


def test_a_page_box_of_an_ended_page_goes_with_it(start_shell, network, user):
    # The first document asks a question and waits for it (it is never drawn before that); the
    # one after the recovery does not ask.
    serve(network, """
      if (!localStorage.getItem('sordu')) {
        localStorage.setItem('sordu', '1');
        report({answer: String(confirm('Devam?'))});
      }""")
    shell = start_shell()
    wid = shell.wait_window()
    origin = f"https://{APP}"
    wait_until(lambda: question(shell, origin), message="no box for the page's question")
    engine.end(engine.only_child(shell, engine.WEB), signal.SIGKILL)
    report, _ = wait_shown(network, 1)
    assert report["page"] == "/giris" and report["cookie"] == COOKIE
    wait_until(lambda: not question(shell, origin), message="the ended page's box stayed open")
    # The box was not answered as accepted, and the window is not held by it.
    assert [r for r in network.site.reports(APP) if "answer" in r] == []
    shell.click(wid, 400, 300)
    report, _ = wait_shown(network, 2)
    assert report["page"] == "/ikinci"
