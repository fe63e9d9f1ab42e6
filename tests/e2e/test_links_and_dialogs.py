"""Links meant for somewhere else and the page's own message boxes, as a user meets them on the
hosted application: new-window links, Ctrl- and Shift-clicks and window.open() go to the
default handler once each, never into a window of the shell; alert, confirm and prompt are
native dialogs captioned with the page's origin and answer the page's script synchronously."""
import json
import re
import time

from harness.net import Response
from harness.shell import wait_until, x

APP = "app.korvaset.test"
ORIGIN = f"https://{APP}"

REPORTER = """
<script>
  function report(what) {
    fetch('/report?' + new URLSearchParams(what), {cache: 'no-store'});
  }
  addEventListener('load', () => report({loaded: location.href}));
</script>"""

# Every target is a large fixed block, so its place in the window is known without layout.
BOX = "position:fixed;width:280px;height:140px;display:block;background:#ccc;margin:0"


def block(left, top):
    return f"{BOX};left:{left}px;top:{top}px"


def centre(left, top):
    return left + 140, top + 70


def serve(network, body):
    site = network.site
    site.route(APP, "/manifest.webmanifest", Response(200, "{}", {"Content-Type": "application/json"}))
    site.page(APP, "/giris", "<!doctype html><html><head><meta charset=utf-8>"
                             f"{REPORTER}</head><body>{body}</body></html>")
    site.route(APP, "/report", Response(204))
    # Were anything to load inside the window, it would come from here.
    site.route("www.example.org", "*", Response(200, "<p>yanlış yer</p>",
                                                {"Content-Type": "text/html"}))


def reports(network, key):
    return [r for r in network.site.reports(APP) if key in r]


def start(start_shell, network):
    shell = start_shell()
    wid = shell.wait_window()
    assert network.site.wait_for(lambda r: "loaded" in r["query"]), "the page never loaded"
    return shell, wid


BLANK = "https://www.example.org/yeni?k=1#a"
MAIL = "mailto:destek@korvaset.test?subject=Merhaba"
WEB = "https://www.example.org/sayfa?q=1#b"
POPUP = "https://www.example.org/acilir"
FTP = "ftp://example.org/dosya.txt"


def test_links_for_elsewhere_reach_the_default_handler_once_and_never_a_window(
        start_shell, network, user):
    serve(network, f"""
      <a target=_blank style="{block(0, 0)}" href="{BLANK}">yeni pencere</a>
      <a style="{block(300, 0)}" href="{MAIL}">e-posta</a>
      <a style="{block(600, 0)}" href="{WEB}">sayfa</a>
      <button style="{block(0, 160)}" onclick="report({{popup: String(window.open('{POPUP}'))}})">
        açılır</button>
      <a style="{block(300, 160)}" href="{FTP}">ftp</a>
      <button style="{block(600, 160)}" onclick="report({{where: location.href}})">durum</button>""")
    shell, wid = start(start_shell, network)

    steps = [
        ("_blank link", centre(0, 0), (), BLANK),
        ("Ctrl-click on a mailto link", centre(300, 0), ("ctrl",), MAIL),
        ("Ctrl-click on an https link", centre(600, 0), ("ctrl",), WEB),
        ("Shift-click on a mailto link", centre(300, 0), ("shift",), MAIL),
        ("Shift-click on an https link", centre(600, 0), ("shift",), WEB),
        ("window.open()", centre(0, 160), (), POPUP),
    ]
    for n, (what, (px, py), modifiers, address) in enumerate(steps, start=1):
        shell.click(wid, px, py, modifiers=modifiers)
        wait_until(lambda: len(user.opened()) >= n, message=f"{what}: opened {user.opened()}")
        assert user.opened()[n - 1] == address, what
        assert shell.windows() == [wid], what
    # A Ctrl-click on a link no default handler takes is left to the navigation policy, which
    # refuses it in place: nothing opens.
    shell.click(wid, *centre(300, 160), modifiers=("ctrl",))

    shell.click(wid, *centre(600, 160))
    where = wait_until(lambda: reports(network, "where"), message="the page did not answer")
    assert where[0]["where"] == f"{ORIGIN}/giris"
    assert [r["popup"] for r in reports(network, "popup")] == ["null"]
    time.sleep(1)  # anything opened twice would show by now
    assert user.opened() == [address for *_, address in steps]
    assert shell.windows() == [wid]
    assert len(reports(network, "loaded")) == 1  # never reloaded or navigated away
    assert not network.site.find(lambda r: r["host"] == "www.example.org")


def dialog_window(shell):
    """The native dialog captioned with the page's origin, once it is shown."""
    return wait_until(lambda: shell.windows(f"^{re.escape(ORIGIN)}$"), timeout=20,
                      message=f"no dialog titled {ORIGIN}:\n{shell.output()}")[0]


def transient_for(shell, wid):
    r = x(shell.env, "xprop", "-id", str(wid), "WM_TRANSIENT_FOR", check=False).stdout
    m = re.search(r"window id # (0x[0-9a-f]+)", r)
    return int(m.group(1), 16) if m else None


def answer(shell, *keys):
    """Types like a user: the dialog comes to the front, then the keys go to it."""
    wid = dialog_window(shell)

    def active():
        if shell.active_window() != wid:
            x(shell.env, "xdotool", "windowactivate", "--sync", str(wid), check=False)
        return shell.active_window() == wid
    wait_until(active, timeout=10, message="the dialog did not become active")
    x(shell.env, "xdotool", "key", "--clearmodifiers", *keys)
    wait_until(lambda: not shell.windows(f"^{re.escape(ORIGIN)}$"), timeout=10,
               message="the dialog stayed open")


def test_confirm_prompt_and_alert_are_native_and_synchronous(start_shell, network, user):
    serve(network, f"""
      <button style="{block(0, 0)}" onclick="
        const r = confirm('Kayıt silinsin mi?');
        report({{confirm: JSON.stringify(r), type: typeof r}})">onayla</button>
      <button style="{block(300, 0)}" onclick="
        const r = prompt('Adınız?', 'Deniz');
        report({{prompt: JSON.stringify(r), type: typeof r}})">sor</button>
      <button style="{block(600, 0)}" onclick="
        const r = alert('Kaydedildi.');
        report({{alert: JSON.stringify(r === undefined)}})">bildir</button>""")
    shell, wid = start(start_shell, network)

    cases = [
        ("confirm", centre(0, 0), "Return", {"confirm": "true", "type": "boolean"}),
        ("confirm", centre(0, 0), "Escape", {"confirm": "false", "type": "boolean"}),
        ("prompt", centre(300, 0), "Return", {"prompt": '"Deniz"', "type": "string"}),
        ("prompt", centre(300, 0), "Escape", {"prompt": "null", "type": "object"}),
        ("alert", centre(600, 0), "Return", {"alert": "true"}),
    ]
    for n, (kind, (px, py), key, expected) in enumerate(cases):
        before = len(reports(network, kind))
        shell.click(wid, px, py)
        dialog = dialog_window(shell)
        assert shell.title(dialog) == ORIGIN
        assert transient_for(shell, dialog) == wid, "the box does not belong to its page's window"
        # The page's script waits on the box: no answer has reached the server yet.
        assert len(reports(network, kind)) == before, f"{kind} returned before it was answered"
        answer(shell, key)
        got = wait_until(lambda: len(reports(network, kind)) > before and reports(network, kind),
                         message=f"{kind} + {key}: no report")[-1]
        assert {k: got[k] for k in expected} == expected, f"{kind} + {key}: {json.dumps(got)}"
    # The page hears the answer before the X server has unmapped the closed box; give it time,
    # a box that stays open still fails here.
    wait_until(lambda: shell.windows() == [wid], message=f"windows left open: {shell.windows()}")
    assert user.opened() == []
    assert shell.proc.poll() is None
