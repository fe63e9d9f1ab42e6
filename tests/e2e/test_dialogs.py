"""Message dialogs as a user meets them: shown through the real dialog facility by a small driver
program (tests/drivers/dialog_driver.cpp) and answered with keys, clicks and the window
manager's close. The driver prints one "answer=…" line per callback."""
import os
import re
import time
from pathlib import Path

import pytest

from harness import dialogs
from harness.dialogs import a11y_tree, enable_accessibility, find_all
from harness.shell import Shell, wait_until, x

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("KORVASET_BUILD_DIR", HERE.parents[1] / "build/test"))
DRIVER = os.environ.get("KORVASET_DIALOG_DRIVER", str(BUILD / "tests/dialog_driver"))

PROMPT_TEXT = ("Korvaset'in yeni sürümü hazır (0.2.0).\n\nŞimdi güncellensin mi? Program kapanıp "
               "birkaç saniye içinde yeniden açılır.")


class Driver(Shell):
    def __init__(self, procs, user, mode):
        super().__init__(procs, user, None, args=(mode,), binary=DRIVER)

    def answers(self):
        lines = [l for l in self.output().splitlines() if l.startswith("answer=")]
        # The title comes last and may hold spaces.
        return [re.match(r"answer=(?P<answer>\S+) thread=(?P<thread>\S+) main=(?P<main>\S+) "
                         r"title=(?P<title>.*)$", l).groupdict() for l in lines]

    def wait_answers(self, count, timeout=20):
        return wait_until(lambda: len(self.answers()) >= count and self.answers(), timeout,
                          message=f"expected {count} answers:\n{self.output()}")

    def activate(self, wid):
        dialogs.activate(self, wid)

    def press(self, wid, *keys):
        dialogs.press(self, wid, *keys)

    def transient_for(self, wid):
        r = x(self.env, "xprop", "-id", str(wid), "WM_TRANSIENT_FOR", check=False).stdout
        m = re.search(r"window id # (0x[0-9a-f]+)", r)
        return int(m.group(1), 16) if m else None

    def wm_name(self, wid):
        r = x(self.env, "xprop", "-id", str(wid), "_NET_WM_NAME", "WM_NAME").stdout
        return re.findall(r'= "(.*)"', r)


def start(procs, user, mode, accessible=False):
    if accessible:
        enable_accessibility(user)
    return Driver(procs, user, mode)


def assert_off_main_thread(answers):
    for a in answers:
        assert a["thread"] != a["main"], a


def test_enter_in_the_update_prompt_presses_its_first_button(procs, user):
    d = start(procs, user, "prompt")
    wid = d.wait_window("Güncelleme var")
    # Ownerless, so it never blocks another window of the application.
    assert d.transient_for(wid) is None
    d.press(wid, "Return")
    answers = d.wait_answers(1)
    assert [a["answer"] for a in answers] == ["true"]
    assert_off_main_thread(answers)
    assert d.wait_exit(20) == 0


@pytest.mark.parametrize("how", ["Escape", "alt+F4", "close box", "Tab then Return"])
def test_every_other_way_out_of_the_update_prompt_declines(procs, user, how):
    d = start(procs, user, "prompt")
    wid = d.wait_window("Güncelleme var")
    if how == "close box":
        d.close(wid)
    elif how == "Tab then Return":
        d.press(wid, "Tab", "Return")
    else:
        d.press(wid, how)
    answers = d.wait_answers(1)
    assert [a["answer"] for a in answers] == ["false"]
    assert_off_main_thread(answers)
    wait_until(lambda: not d.windows("^Güncelleme var$"), message="the prompt stayed open")
    assert d.wait_exit(20) == 0


def test_update_prompt_as_a_screen_reader_sees_it_and_its_second_button_declines(procs, user):
    d = start(procs, user, "prompt", accessible=True)
    wid = d.wait_window("Güncelleme var")
    tree = wait_until(lambda: find_all(a11y_tree(d.env, d.pid), name="Güncelleme var"),
                      message="the prompt is not in the accessibility tree")
    dialog = tree[0]
    labels = [n["name"] for n in find_all([dialog], role="label")]
    assert PROMPT_TEXT in labels
    assert [n["name"] for n in find_all([dialog], role="icon")] == ["Information"]
    buttons = find_all([dialog], role="push button")
    assert [b["name"] for b in buttons] == ["Şimdi güncelle", "Sonra"]
    first, second = buttons
    assert first["box"][0] < second["box"][0], "buttons are not in their set's order"
    assert "focused" in first["states"] and "is default" in first["states"]

    dialogs.click_button(d, wid, second)
    answers = d.wait_answers(1)
    assert [a["answer"] for a in answers] == ["false"]
    assert d.wait_exit(20) == 0


def test_the_icon_follows_the_kind(procs, user):
    d = start(procs, user, "kinds", accessible=True)
    d.wait_window("Uyarı")
    d.wait_window("Hata")

    def icons():
        tree = a11y_tree(d.env, d.pid)
        found = {t: [n["name"] for n in find_all(find_all(tree, name=t), role="icon")]
                 for t in ("Uyarı", "Hata")}
        return found if all(found.values()) else None
    assert wait_until(icons, message="no icons in the tree") == {"Uyarı": ["Warning"],
                                                                 "Hata": ["Error"]}


def test_a_request_without_title_is_captioned_with_the_product_name(procs, user):
    d = start(procs, user, "untitled")
    wid = d.wait_window("Korvaset")
    assert d.wm_name(wid) == ["Korvaset", "Korvaset"]
    d.press(wid, "Return")
    assert [a["answer"] for a in d.wait_answers(1)] == ["true"]
    assert d.wait_exit(20) == 0


def test_two_dialogs_back_to_back_are_both_open_and_close_independently(procs, user):
    d = start(procs, user, "two")
    first = d.wait_window("Birinci")
    second = d.wait_window("İkinci")
    assert first != second
    d.close(second)
    answers = d.wait_answers(1)
    assert [(a["title"], a["answer"]) for a in answers] == [("İkinci", "false")]
    wait_until(lambda: not d.windows("^İkinci$"), message="the closed dialog is still mapped")
    time.sleep(0.5)
    assert d.windows("^Birinci$") == [first], "closing one dialog took the other with it"
    assert d.proc.poll() is None

    d.press(first, "Return")
    answers = d.wait_answers(2)
    assert [(a["title"], a["answer"]) for a in answers] == [("İkinci", "false"),
                                                            ("Birinci", "true")]
    assert_off_main_thread(answers)
    assert d.wait_exit(20) == 0


def test_a_dialog_without_callback_closes_quietly(procs, user):
    d = start(procs, user, "silent")
    quiet = d.wait_window("Sessiz")
    loud = d.wait_window("Sesli")
    d.press(quiet, "Return")
    wait_until(lambda: not d.windows("^Sessiz$"), message="the dialog did not close")
    time.sleep(0.5)
    assert d.answers() == [] and d.proc.poll() is None
    d.press(loud, "Escape")
    assert [(a["title"], a["answer"]) for a in d.wait_answers(1)] == [("Sesli", "false")]
    assert d.wait_exit(20) == 0


def test_a_dialog_with_an_owner_stays_with_that_window(procs, user):
    d = start(procs, user, "owned")
    owner = d.wait_window("Sahip")
    dialog = d.wait_window("Sahipli")
    assert d.transient_for(dialog) == owner
    d.press(dialog, "Return")
    assert [a["answer"] for a in d.wait_answers(1)] == ["true"]
    assert d.wait_exit(20) == 0


def test_a_dialog_its_own_code_takes_away_closes_and_answers_false(procs, user):
    d = start(procs, user, "withdrawn")
    d.wait_window("Geri alınan")
    answers = d.wait_answers(1)
    assert [a["answer"] for a in answers] == ["false"]
    assert_off_main_thread(answers)
    wait_until(lambda: not d.windows("^Geri alınan$"), message="the dialog stayed open")
    assert d.wait_exit(20) == 0
