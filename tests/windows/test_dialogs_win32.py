"""The update prompt as a task dialog under Wine, through the shared dialog driver: its first
button (the default, so Enter presses it) answers true, its second button false."""
import subprocess
import time

import pytest


# (keys pressed in the prompt, the answer the callback receives)
CASES = [(["Return"], "true"), (["Tab", "Return"], "false")]


@pytest.mark.parametrize("keys,answer", CASES, ids=["first-button", "second-button"])
def test_update_prompt_is_true_only_for_its_first_button(wine, display, procs, build_dir, keys,
                                                          answer):
    driver = wine.start(procs, build_dir / "dialog_driver.exe", ["prompt"],
                        stdout=subprocess.PIPE)
    wid = wine.find_window("Güncelleme var")
    env = {"DISPLAY": display.name}
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, capture_output=True)
    time.sleep(0.5)  # the dialog takes the focus for its default button after it is mapped
    subprocess.run(["xdotool", "key", "--delay", "200", *keys], env=env)
    out, _ = driver.communicate(timeout=60)
    assert driver.returncode == 0
    assert out.decode().startswith(f"answer={answer} "), out


def test_a_task_dialog_its_own_code_takes_away_closes_and_answers_false(wine, procs, build_dir):
    driver = wine.start(procs, build_dir / "dialog_driver.exe", ["withdrawn"],
                        stdout=subprocess.PIPE)
    # The driver ends only once the dialog's thread has ended, so the dialog is gone.
    out, _ = driver.communicate(timeout=60)
    assert driver.returncode == 0
    assert out.decode().startswith("answer=false "), out
