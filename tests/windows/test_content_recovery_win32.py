"""The runtime's process failures fired into the Windows program through the stand-in, and what
the program does about each, through the same decision as the Linux backend
(tests/e2e/test_content_recovery.py): the page's renderer ending reloads the page, three times a
minute before the user is asked; a renderer that stops answering (as the runtime reports it, or
as the program's own check finds it) is asked about, and the question goes when it answers
again; the other processes' ends change nothing; no answer of a page command reaches the
document loaded after the one that asked. Each test writes its measurements to timings.json."""
import json
import subprocess
import time

from test_webview_win32 import START_PAGE, build_setting, run  # noqa: F401  (the fixture)

CRASH_TITLE = "Sayfa kapandı"
HANG_TITLE = "Sayfa yanıt vermiyor"
# The kinds the runtime replaces by itself: a sub-frame's renderer, utility, sandbox helper,
# GPU, plugin, plugin broker, unknown.
HELPER_KINDS = range(3, 10)


def app_page(build_dir):
    return f"https://{build_setting(build_dir, 'KORVASET_APP_HOST')}/giris"


def titled(display, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       env={"DISPLAY": display.name}, capture_output=True, text=True)
    return r.stdout.split()


def wait_titled(display, title, present=True, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = titled(display, title)
        if bool(found) == present:
            return found[0] if found else None
        time.sleep(0.1)
    raise AssertionError(f"{title!r} {'never showed' if present else 'stayed'}")


def press(display, wid, *keys):
    env = {"DISPLAY": display.name}
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, capture_output=True)
    time.sleep(0.5)  # the dialog takes the focus for its default button after it is mapped
    subprocess.run(["xdotool", "key", "--delay", "200", *keys], env=env)


def loads(si):
    """What the program asked the web view to load: ("Reload" | "Navigate", address)."""
    return [(r["call"], r["uri"]) for r in si.records() if r.get("call") in ("Reload", "Navigate")]


def test_an_ended_renderer_reloads_its_page_until_it_keeps_ending(run, display, build_dir,
                                                                   tmp_path):
    app = app_page(build_dir)
    si = run()
    si.ready()
    si.do("navigate", uri=app)
    start = [("Navigate", START_PAGE)]

    # The processes the runtime replaces itself: nothing to do, and the page stays usable.
    for kind in HELPER_KINDS:
        si.do("process_failed", kind=kind)
    time.sleep(1)
    assert loads(si) == start
    assert si.do("navigate", uri=app)["cancelled"] is False

    timings = {}
    for n in range(1, 4):
        fired = time.time()
        si.do("process_failed", kind=1)
        reload = si.wait_for(lambda r: r.get("call") == "Reload" and len(si.calls_of("Reload")) == n,
                             what=f"reload number {n}")
        # The runtime's own recovery for its error page: the same address, history kept.
        assert reload["uri"] == app
        # Seen from here: the stand-in's record is read every 0.1 s.
        timings.setdefault("event fired to Reload seen s", []).append(
            round(time.time() - fired, 3))
    assert loads(si) == start + [("Reload", app)] * 3
    assert len(si.calls_of("CreateCoreWebView2EnvironmentWithOptions")) == 1
    assert si.calls_of("Close") == []

    # The fourth end within the minute asks, and nothing loads while the question is open.
    si.do("process_failed", kind=1)
    asked = wait_titled(display, CRASH_TITLE)
    time.sleep(2)
    assert len(loads(si)) == 4
    press(display, asked, "Return")
    si.wait_for(lambda r: len(loads(si)) == 5, what="the start page")
    assert loads(si)[-1] == ("Navigate", START_PAGE)
    wait_titled(display, CRASH_TITLE, present=False)

    # Asked again within the minute; the second button ends the program normally.
    si.do("process_failed", kind=1)
    asked = wait_titled(display, CRASH_TITLE)
    press(display, asked, "Tab", "Return")
    assert si.proc.wait(timeout=30) == 0
    assert len(loads(si)) == 5
    (tmp_path / "timings.json").write_text(json.dumps(timings, indent=2))


def test_an_unresponsive_renderer_is_asked_about(run, wine, display, build_dir, tmp_path):
    app = app_page(build_dir)
    si = run()
    si.ready()
    si.do("navigate", uri=app)
    # The program's own check asks the page a tiny script every few seconds.
    first = si.wait_for(lambda r: r.get("call") == "ExecuteScript", what="the first check")
    assert first["script"] == "0"
    timings = {}

    # The runtime reports the renderer unresponsive: asked at once; gone when it answers again.
    si.do("freeze")
    fired = time.time()
    si.do("process_failed", kind=2)
    asked = wait_titled(display, HANG_TITLE)
    timings["event to question s"] = round(time.time() - fired, 3)
    thawed = time.time()
    si.do("thaw")
    wait_titled(display, HANG_TITLE, present=False)
    timings["thaw to question gone s"] = round(time.time() - thawed, 3)

    # Frozen without any report of the runtime's: the program's own check notices; "Bekle"
    # (Enter) leaves the page as it is.
    frozen = time.time()
    si.do("freeze")
    asked = wait_titled(display, HANG_TITLE, timeout=20)
    timings["freeze to question, own check s"] = round(time.time() - frozen, 3)
    press(display, asked, "Return")
    wait_titled(display, HANG_TITLE, present=False)
    si.do("thaw")
    assert si.calls_of("Close") == [] and loads(si) == [("Navigate", START_PAGE)]

    # "Yeniden yükle": the frozen web view goes, and a new one takes the page over.
    si.do("freeze")
    si.do("process_failed", kind=2)
    asked = wait_titled(display, HANG_TITLE)
    chosen = time.time()
    press(display, asked, "Tab", "Return")

    def in_new_web_view():
        records = si.records()
        second = [i for i, r in enumerate(records)
                  if r.get("call") == "CreateCoreWebView2EnvironmentWithOptions"][1:]
        return second and [r for r in records[second[0]:]
                           if r.get("event") == "NavigationStarting" and r.get("uri") == app]

    deadline = time.time() + 30
    while not in_new_web_view():
        assert time.time() < deadline, f"no page in a new web view: {si.records()[-10:]}"
        time.sleep(0.1)
    timings["keys pressed to page asked for in a new web view, seen s"] = round(
        time.time() - chosen, 3)
    assert [c["again"] for c in si.calls_of("Close")] == [False]
    assert loads(si) == [("Navigate", START_PAGE), ("Navigate", app)]
    wait_titled(display, HANG_TITLE, present=False)

    # The window closes normally with a question open.
    si.do("freeze")
    si.do("process_failed", kind=2)
    wait_titled(display, HANG_TITLE)
    subprocess.run(["wmctrl", "-i", "-c", hex(int(wine.find_window("Korvaset")))],
                   env={"DISPLAY": display.name})
    assert si.proc.wait(timeout=30) == 0
    (tmp_path / "timings.json").write_text(json.dumps(timings, indent=2))


def test_no_answer_reaches_the_document_after_the_one_that_asked(run):
    si = run()
    si.ready()
    # The renderer ends right after the page sent its command: the answer has nowhere to go.
    si.do("message", source=START_PAGE, json='{"id": 7, "cmd": "plugin:app|version"}',
          then_fail=1)
    si.wait_for(lambda r: r.get("call") == "Reload", what="the page reloaded")
    si.do("message", source=START_PAGE, json='{"id": 8, "cmd": "plugin:app|version"}')
    si.wait_for(lambda r: r.get("call") == "PostWebMessageAsJson" and '"id":8' in r["json"],
                what="the new document's answer")
    assert [r for r in si.calls_of("PostWebMessageAsJson") if '"id":7' in r["json"]] == []
