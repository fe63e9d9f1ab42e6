"""The Windows program with the stand-in WebView2 runtime beside it (WebView2Loader.dll): what it
asks of the runtime when it starts, what it answers for the local asset origin, how its
navigation, new-window and download policies and its page commands meet the runtime's events,
and that it keeps COM's rules (single-threaded apartment, UI thread, balanced references).

The stand-in records every call and fires events on the program's UI thread (standin.py); a
rule it sees broken is a "violation", and every test here ends by asserting there was none."""
import base64
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from recorder import started
from standin import (BROWSER_ARGUMENTS, LOCAL, TARGET_VERSION, StandIn, body, headers,
                     program_beside)

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def run(wine, procs, build_dir, webview2_sdk, tmp_path):
    """Starts the program beside the stand-in and waits for its start page; yields the stand-in
    (with .proc, the running program). Afterwards: no violation of the runtime's rules."""
    runs = []

    def start(env=None, installer_kind=None, **standin_options):
        stand_in = StandIn(wine, tmp_path / f"standin{len(runs)}", **standin_options)
        exe = program_beside(build_dir, tmp_path / f"program{len(runs)}", installer_kind)
        stand_in.proc = wine.start(procs, exe, env={**stand_in.env(), **(env or {})},
                                   stderr=subprocess.PIPE)
        runs.append(stand_in)
        return stand_in

    yield start
    for stand_in in runs:
        assert stand_in.violations() == []


def close(wine, display):
    wid = wine.find_window("Korvaset")
    subprocess.run(["wmctrl", "-i", "-c", hex(int(wid))], env={"DISPLAY": display.name})


def user_folder(wine):
    users = [p.name for p in (wine.prefix / "drive_c/users").iterdir() if p.name != "Public"]
    assert len(users) == 1, users
    return f"C:\\users\\{users[0]}"


def test_start_creates_the_web_view_then_fills_the_window_until_it_closes(run, wine, display,
                                                                           build_dir):
    marker = f"window.__KV_DESKTOP='{build_setting(build_dir, 'KORVASET_VERSION')}';"
    si = run()
    first = si.ready()
    calls = si.records()
    names = [r.get("call") for r in calls]

    # The environment: the user's data folder, the default browser arguments, a browser
    # version to be compatible with, on the main thread's single-threaded apartment.
    (env,) = si.calls_of("CreateCoreWebView2EnvironmentWithOptions")
    assert env["sta"] is True
    assert env["user_data_folder"] == user_folder(wine) + "\\AppData\\Local\\com.korvaset.masaustu"
    assert env["options"] == {"AdditionalBrowserArguments": BROWSER_ARGUMENTS,
                              "Language": None,
                              "TargetCompatibleBrowserVersion": TARGET_VERSION,
                              "AllowSingleSignOnUsingOSPrimaryAccount": False}

    settings = {r["call"].removeprefix("Settings."): r["value"] for r in calls
                if r.get("call", "").startswith("Settings.")}
    assert settings == {"IsScriptEnabled": True, "IsWebMessageEnabled": True,
                        "AreHostObjectsAllowed": False, "IsZoomControlEnabled": False,
                        "AreDevToolsEnabled": False}

    # Before the first navigation: the filter for every request source of the local origin
    # and both page scripts, registered completely.
    navigate = names.index("Navigate")
    (local_filter,) = si.calls_of("AddWebResourceRequestedFilterWithRequestSourceKinds")
    assert names.index("AddWebResourceRequestedFilterWithRequestSourceKinds") < navigate
    assert (local_filter["uri"], local_filter["context"], local_filter["kinds"]) == \
        (f"{LOCAL}/*", 0, 0xFFFFFFFF)
    assert si.calls_of("AddWebResourceRequestedFilter") == []
    assert calls[navigate]["uri"] == f"{LOCAL}/index.html"
    assert f"if (window === window.top) {{\n{marker}\n}}" in calls[navigate]["scripts"]
    assert len(calls[navigate]["scripts"]) == len(si.calls_of("AddScriptToExecuteOnDocumentCreated"))

    # The start page is the first document, served by the program with the marker ready.
    assert first["uri"] == f"{LOCAL}/index.html" and first["cancelled"] is False
    assert first["document"]["status"] == 200 and not first["document"]["network"]
    assert first["scripts"] == calls[navigate]["scripts"]

    # The web view fills the client area: 1366 × 860 at 100 %, then whatever the window becomes.
    wid = wine.find_window("Korvaset")
    bounds = si.calls_of("put_Bounds")
    assert bounds[-1]["bounds"] == [0, 0, 1366, 860] == bounds[-1]["client"]
    subprocess.run(["xdotool", "windowsize", wid, "1500", "900"], env={"DISPLAY": display.name})
    resized = si.wait_for(lambda r: r.get("call") == "put_Bounds"
                          and r["bounds"][2:] != [1366, 860], what="a resize")
    assert resized["bounds"] == resized["client"]
    # A move to a monitor scaled to 125 % (the test screen has room for it): the window takes
    # the size Windows suggests, and the web view with it.
    before = si.calls_of("put_Bounds")[-1]["bounds"]
    scaled = si.do("dpi", dpi=120)
    after = si.calls_of("put_Bounds")[-1]
    assert after["bounds"] == [0, 0, *scaled["client"]] == after["client"]
    assert after["bounds"][2] > before[2] * 1.2 and after["bounds"][3] > before[3] * 1.2

    close(wine, display)
    assert si.proc.wait(timeout=30) == 0
    assert [c["again"] for c in si.calls_of("Close")] == [False]
    assert si.exit_record()["alive"] == {}
    assert [r for r in si.records() if r.get("event") == "handler_kept"] == []


def build_setting(build_dir, name):
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} is not in {build_dir}/CMakeCache.txt")


# ---- local assets -----------------------------------------------------------------------------

# (path on the local origin, the embedded file served for it): the cases of the Linux backend's
# tests (tests/unit/assets), each answered with the same bytes.
ASSETS = [
    ("/", "index.html"), ("/index.html", "index.html"), ("/index", "index.html"),
    ("/index.html/", "index.html"), ("/icon.png", "icon.png"), ("/icon.png?v=2", "icon.png"),
    ("/%69con.png", "icon.png"), ("/ICON.PNG", "index.html"), ("/favicon.ico", "index.html"),
    ("/a/b/c", "index.html"),
]
TYPES = {"index.html": "text/html", "icon.png": "image/png"}


def embedded(build_dir, name):
    data = (ROOT / "basla" / name).read_bytes()
    if name.endswith(".html"):
        data = data.replace(b"{{appHost}}", build_setting(build_dir, "KORVASET_APP_HOST").encode())
    return data


def test_the_local_origin_is_served_from_the_embedded_files_for_every_request_source(
        run, build_dir):
    si = run()
    si.ready()
    for path, name in ASSETS:
        for source in ("document", "frame", "service_worker", "shared_worker"):
            answer = si.do("request", uri=LOCAL + path, source=source, context=3)
            assert answer["raised"] and not answer["network"], (path, source)
            assert answer["status"] == 200, (path, source)
            assert headers(answer) == {"Access-Control-Allow-Origin": LOCAL,
                                       "Content-Type": TYPES[name]}, path
            assert body(answer) == embedded(build_dir, name), path
    # Other origins, the local host on another port among them, are left to the network.
    for uri in ("https://app.korvaset.com/giris", "http://korvaset.localhost:8080/index.html",
                "https://korvaset.localhost/index.html", "http://korvaset.localhost.evil.net/"):
        answer = si.do("request", uri=uri, source="document")
        assert answer["network"] and not answer["raised"], uri


def test_an_old_runtime_gets_no_frame_on_the_local_origin(run):
    """A runtime before ICoreWebView2_22 has only the filter that misses frames of other
    origins; there the program keeps every frame off the local origin, so no document under
    it can come from the network."""
    si = run(runtime="old")
    first = si.ready()
    assert first["document"]["status"] == 200
    assert si.calls_of("AddWebResourceRequestedFilterWithRequestSourceKinds") == []
    (old,) = si.calls_of("AddWebResourceRequestedFilter")
    assert (old["uri"], old["context"], old["navigated"]) == (f"{LOCAL}/*", 0, False)
    assert si.do("frame_navigate", uri=f"{LOCAL}/index.html")["cancelled"] is True
    assert si.do("frame_navigate", uri=f"{LOCAL}/")["cancelled"] is True
    embedded_video = si.do("frame_navigate", uri="https://www.youtube.com/embed/x")
    assert embedded_video["cancelled"] is False
    assert si.do("navigate", uri=f"{LOCAL}/index.html")["document"]["status"] == 200


# ---- navigation, new windows, downloads -------------------------------------------------------

def test_navigation_policy_decides_every_case_of_the_table(run, wine, build_dir, url_handlers,
                                                           tmp_path):
    table = json.loads((ROOT / "tests/support/navigation_policy.json").read_text())
    assert build_setting(build_dir, "KORVASET_APP_HOST") == table["settings"]["app_host"]
    assert build_setting(build_dir, "KORVASET_AUTH_HOST_SUFFIX") == \
        table["settings"]["auth_host_suffix"]
    cases = [c for group in table["groups"] for c in group["cases"]]
    log = tmp_path / "handed-off.log"
    si = run(env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    si.ready()
    for address, allowed, _ in cases:
        assert si.do("navigate", uri=address)["cancelled"] is (not allowed), address
    expected = sorted(address for address, allowed, handed in cases if not allowed and handed)
    deadline = time.time() + 60
    while len(started(log)) < len(expected) and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(2)  # long enough for a hand-off too many
    assert sorted(args[0] for args in started(log)) == expected


def test_new_windows_are_never_opened_and_their_addresses_handed_off_once(run, wine, display,
                                                                           url_handlers,
                                                                           tmp_path):
    log = tmp_path / "handed-off.log"
    si = run(env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    si.ready()
    for uri in ("https://www.example.org/new", "about:blank", "https://app.korvaset.com/giris",
                "mailto:destek@korvaset.com"):
        answer = si.do("new_window", uri=uri)
        assert answer["handled"] is True and answer["window_given"] is False, uri
    expected = ["https://app.korvaset.com/giris", "https://www.example.org/new",
                "mailto:destek@korvaset.com"]
    deadline = time.time() + 60
    while len(started(log)) < len(expected) and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(2)
    assert sorted(args[0] for args in started(log)) == expected
    windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Korvaset$"],
                             env={"DISPLAY": display.name}, capture_output=True, text=True)
    assert len(windows.stdout.split()) == 1


def test_a_finished_download_is_revealed_and_nothing_else_is(run, wine):
    si = run()
    si.ready()
    downloads = wine.prefix / "drive_c/users" / user_folder(wine).split("\\")[-1] / "Downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    folder = user_folder(wine) + "\\Downloads"

    def start(name):
        (downloads / name).write_text("a,b\n1,2\n")
        started_download = si.do("download", uri=f"https://app.korvaset.com/{name}",
                                 path=f"{folder}\\{name}")
        # The download goes on, to where the runtime meant to put it.
        assert started_download["cancelled"] is False
        assert started_download["path"] == f"{folder}\\{name}"
        return started_download["id"]

    done, failed, paused = start("rapor.csv"), start("kirik.csv"), start("duraklatildi.csv")
    si.do("download_state", download=failed, state="interrupted", reason="network_failed")
    si.do("download_state", download=paused, state="interrupted", reason="user_paused")
    assert si.calls_of("SHOpenFolderAndSelectItems") == []
    si.do("download_state", download=done, state="completed")
    si.do("download_state", download=paused, state="completed")
    revealed = [(r["folder"], r["items"], r["thread"])
                for r in si.calls_of("SHOpenFolderAndSelectItems")]
    assert revealed == [(folder, [f"{folder}\\rapor.csv"], "ui"),
                        (folder, [f"{folder}\\duraklatildi.csv"], "ui")]


# ---- page commands ----------------------------------------------------------------------------

ACL = "Command {} not allowed by ACL"
START_PAGE = f"{LOCAL}/index.html"
# (message, the document that sends it, the answer's ok and value): the answers the Linux
# backend gives for the same calls (tests/e2e/test_commands.py).
COMMANDS = [
    ({"cmd": "plugin:app|version", "payload": {}}, START_PAGE, True, "{version}"),
    ({"cmd": "plugin:app|name"}, START_PAGE, True, "Korvaset"),
    ({"cmd": "plugin:app|identifier"}, START_PAGE, True, "com.korvaset.masaustu"),
    ({"cmd": "plugin:window|title"}, START_PAGE, True, "Korvaset"),
    ({"cmd": "plugin:window|inner_size"}, START_PAGE, True, {"width": 1366, "height": 860}),
    ({"cmd": "plugin:opener|open_url", "payload": {"url": "https://example.org/"}}, START_PAGE,
     False, ACL.format("plugin:opener|open_url")),
    ({"cmd": "plugin:nothing|here"}, START_PAGE, False, ACL.format("plugin:nothing|here")),
    ({"cmd": "plugin:app|version", "payload": [1, 2]}, START_PAGE, False,
     "command arguments must be a JSON object"),
    ({"cmd": "plugin:app|version", "payload": {"x": "a" * (1024 * 1024)}}, START_PAGE, False,
     "command body too large"),
    # Any remote document, the hosted application's included, and the local host on another
    # port (another origin) may call nothing.
    ({"cmd": "plugin:app|version"}, "https://app.korvaset.com/giris", False,
     ACL.format("plugin:app|version")),
    ({"cmd": "plugin:app|version"}, "http://korvaset.localhost:8080/index.html", False,
     ACL.format("plugin:app|version")),
    ({"cmd": "plugin:app|version"}, "about:blank", False, ACL.format("plugin:app|version")),
    # Malformed: no command name.
    ({"payload": {}}, START_PAGE, False, "malformed command message"),
    ({"cmd": 7}, START_PAGE, False, "malformed command message"),
]
# Messages without an id to answer to: answered with a null id, and the program goes on.
WITHOUT_ID = ['"plugin:app|version"', "[1, 2, 3]", '{"cmd": "plugin:app|version"}',
              '{"id": "1", "cmd": "plugin:app|version"}']


def test_page_commands_answer_only_the_local_origin(run, url_handlers, wine, build_dir, tmp_path):
    version = build_setting(build_dir, "KORVASET_VERSION")
    log = tmp_path / "handed-off.log"
    si = run(env={"KORVASET_RECORDER_LOG": wine.windows_path(log)})
    si.ready()
    for number, (message, source, _, _) in enumerate(COMMANDS, 1):
        si.do("message", source=source, json=json.dumps({"id": number, **message}))
    for text in WITHOUT_ID:
        si.do("message", source=START_PAGE, json=text)

    def answers():
        return [json.loads(r["json"]) for r in si.calls_of("PostWebMessageAsJson")]

    si.wait_for(lambda r: len(answers()) >= len(COMMANDS) + len(WITHOUT_ID), what="the answers")
    by_id = {a["id"]: a for a in answers() if a["id"] is not None}
    for number, (message, source, ok, value) in enumerate(COMMANDS, 1):
        if value == "{version}":
            value = version
        assert by_id[number] == {"id": number, "ok": ok, "value": value}, (message, source)
    assert [a for a in answers() if a["id"] is None] == \
        [{"id": None, "ok": False, "value": "malformed command message"}] * len(WITHOUT_ID)
    # Still running, still answering; and no refused call opened anything.
    si.do("message", source=START_PAGE, json='{"id": 99, "cmd": "plugin:app|version"}')
    si.wait_for(lambda r: r.get("call") == "PostWebMessageAsJson" and '"id":99' in r["json"])
    assert si.proc.poll() is None
    assert started(log) == []
