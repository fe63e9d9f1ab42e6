"""The update flow at start, as a user meets it: the real shell asks the loopback update server
(updates.korvaset.test, reached through the harness proxy), offers a newer version in the
"Güncelleme var" prompt, and on "Şimdi güncelle" downloads and verifies a Debian package, hands
it to pkexec, waits for the installation, ends and starts again; a failure shows the one
"Güncelleme" notice. Packages are signed with a key made for the run; a recorder stands in for
pkexec, which would ask for a password and install for real (test_deb_package.py does that)."""
import base64
import os
import re
import signal
import time

import pytest

from harness import dialogs
from harness.dialogs import a11y_tree, enable_accessibility, find_all
from harness.net import Response
from harness.shell import wait_until, x
from harness.updates import (DEB_PLATFORM, HOST, MANIFEST_PATH, PLATFORM, UpdateSigner,
                             debian_package, offer, pkexec_recorder, recording_installer,
                             requests_for, stamped_copy)

APP = "app.korvaset.test"
PROMPT = "Güncelleme var"
NOTICE = "Güncelleme"
PROMPT_TEXT = ("Korvaset'in yeni sürümü hazır (0.2.0).\n\nŞimdi güncellensin mi? Program kapanıp "
               "birkaç saniye içinde yeniden açılır.")
NOTICE_TEXT = ("Güncelleme indirilemedi. İnternet bağlantınızı kontrol edip programı yeniden açın; "
               "tekrar sorulur.")
PACKAGE = "/indir/korvaset_0.2.0_amd64.deb"
ZIP_PACKAGE = "/indir/Korvaset-0.2.0.zip"
IDENTIFIER = "com.korvaset.masaustu"
# Long enough for a dialog that was going to come to show up.
QUIET_SECONDS = 3
# The connect and stall limits these tests give the shell (a test build reads them from
# KORVASET_TEST_TRANSFER_LIMIT_MS); the product's are 30 s, which one case below keeps.
LIMIT_MS = 3000
PRODUCT_LIMIT_S = 30
# What a loaded machine may add between a limit running out and what the test sees.
SLACK_S = 15
PLAIN = "/indir/duz"  # a path that answers over plain http too, if anything asks


@pytest.fixture
def signer(tmp_path):
    return UpdateSigner(tmp_path / "keys")


@pytest.fixture
def updates(tmp_path, signer, network, start_shell):
    """Starts shells that trust the run's update key and keep their temporary files apart."""
    temp = tmp_path / "tmp"
    temp.mkdir()

    class Updates:
        record = tmp_path / "pkexec-argv.txt"
        tmpdir = temp
        # No test here may reach the real pkexec.
        pkexec = pkexec_recorder(tmp_path / "pkexec", record)

        @staticmethod
        def start(**kw):
            env = {"KORVASET_TEST_UPDATE_PUBKEY": signer.pubkey, "TMPDIR": str(temp),
                   "KORVASET_TEST_PKEXEC": str(Updates.pkexec)}
            env.update(kw.pop("extra_env", {}))
            return start_shell(extra_env=env, **kw)

        signature = None

        @staticmethod
        def offer_good_package(**kw):
            package = debian_package(tmp_path / "deb")
            Updates.signature = signer.sign(package)
            offer(network.site, "v0.2.0", PACKAGE, Updates.signature, package, **kw)
            return package

        @staticmethod
        def updater_folders():
            return sorted(p.name for p in temp.iterdir() if "-updater-" in p.name)

    return Updates


def serve_app(network, probe=None):
    """The hosted application: its probe answers (or `probe`), and the sign-in page reports."""
    network.site.route(APP, "/manifest.webmanifest", probe or Response(200, "{}"))
    network.site.page(APP, "/giris", "<!doctype html><meta charset=utf-8><body>giriş<script>"
                                     "fetch('/report?step=giris', {cache: 'no-store'})</script>")
    network.site.route(APP, "/report", Response(204))


def lock_held(user):
    import subprocess
    lock = user.runtime / f"{IDENTIFIER}-sim"
    if not lock.exists():
        return False
    return subprocess.run(["flock", "-n", "-E", "75", str(lock), "true"]).returncode == 75


def wait_prompt(shell):
    return shell.wait_window(PROMPT, timeout=60)


def prompt_label(shell):
    """The prompt's message as the accessibility tree gives it."""
    def read():
        found = find_all(a11y_tree(shell.env, shell.pid), name=PROMPT)
        labels = [n["name"] for n in find_all(found, role="label")]
        return labels or None
    return wait_until(read, message="the prompt is not in the accessibility tree")


@pytest.mark.parametrize("server", ["none", "204", "same version"])
def test_no_update_leaves_the_window_alone(updates, network, server):
    serve_app(network)
    if server == "none":
        network.refused_hosts.add(HOST)
    elif server == "204":
        network.site.route(HOST, MANIFEST_PATH, Response(204))
    else:
        offer(network.site, "0.1.0", PACKAGE, "unused")
    shell = updates.start()
    wid = shell.wait_window()
    if server == "none":
        wait_until(lambda: HOST in network.connects, message="the update check never started")
    else:
        assert network.site.wait_for(lambda r: r["host"] == HOST), "the update check never asked"
    # The window works: the start page hands over to the sign-in address.
    assert network.site.wait_for(lambda r: r["query"].get("step") == "giris")
    time.sleep(QUIET_SECONDS)
    assert shell.windows() == [wid]
    assert shell.proc.poll() is None
    assert requests_for(network.site, PACKAGE) == []


def desktop_proxy(user, mode, port):
    """The proxy a user sets in GNOME's network settings, kept by GSettings; its keyfile backend
    reads them from the private user's configuration folder, as dconf would from a real one.
    Returns the environment of a GNOME session that uses them."""
    folder = user.config / "glib-2.0/settings"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "keyfile").write_text(f"[system/proxy]\nmode='{mode}'\n\n"
                                    f"[system/proxy/https]\nhost='127.0.0.1'\nport={port}\n")
    return {"XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile"}


@pytest.mark.parametrize("where", ["desktop settings only", "environment only"])
def test_the_check_goes_through_the_proxy_the_user_set(updates, network, user, where):
    serve_app(network)
    updates.offer_good_package()
    port = network.proxy.server_address[1]
    if where == "desktop settings only":
        env = desktop_proxy(user, "manual", port)
        env["https_proxy"] = None  # the harness's own way out is taken away
    else:
        # A GNOME desktop that names no proxy (its default) leaves the variables in charge.
        env = desktop_proxy(user, "none", port)
    shell = updates.start(extra_env=env)
    shell.wait_window()
    # The only way to the update host is the loopback proxy: the prompt says the check got there.
    wait_prompt(shell)
    assert HOST in network.connects
    assert requests_for(network.site, MANIFEST_PATH)
    # It spoke HTTPS through the web engine's own libraries: no second TLS stack was loaded.
    maps = open(f"/proc/{shell.pid}/maps").read()
    assert not re.search(r"/lib(curl|ssl|crypto|zip)\.so", maps), maps


@pytest.mark.parametrize("how", ["Escape", "Sonra"])
def test_offer_is_prompted_while_the_page_loads_and_declining_does_nothing(
        updates, network, user, how):
    serve_app(network, probe=Response(hang=True))  # the start page keeps waiting on it
    updates.offer_good_package()
    enable_accessibility(user)
    shell = updates.start()
    main = shell.wait_window()
    wid = wait_prompt(shell)

    labels = prompt_label(shell)
    assert PROMPT_TEXT in labels
    assert PROMPT_TEXT.split("\n")[0].endswith("(0.2.0).")
    # It does not wait for the page, which is still loading: its probe goes out and stays
    # unanswered, nothing navigates, and the prompt stays.
    assert network.site.wait_for(
        lambda r: r["host"] == APP and r["path"] == "/manifest.webmanifest")
    assert not network.site.find(lambda r: r["path"] == "/giris")
    assert shell.windows(f"^{PROMPT}$") == [wid]

    if how == "Escape":
        dialogs.press(shell, wid, "Escape")
    else:
        tree = find_all(a11y_tree(shell.env, shell.pid), name=PROMPT)
        buttons = find_all(tree, role="push button")
        assert [b["name"] for b in buttons] == ["Şimdi güncelle", "Sonra"]
        dialogs.click_button(shell, wid, buttons[1])
    wait_until(lambda: not shell.windows(f"^{PROMPT}$"), message="the prompt stayed open")
    time.sleep(QUIET_SECONDS)
    assert requests_for(network.site, PACKAGE) == []
    assert shell.windows() == [main]
    assert shell.proc.poll() is None
    assert updates.updater_folders() == []

    # Nothing was remembered: the next start asks again.
    shell.close(main)
    assert shell.wait_exit(30) == 0
    again = updates.start()
    again.wait_window()
    wait_prompt(again)


def other_windows(shell, name="Korvaset"):
    """(window, pid) of the visible windows called `name` that belong to another process."""
    found = []
    r = x(shell.env, "xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False)
    for wid in r.stdout.split():
        pid = x(shell.env, "xdotool", "getwindowpid", wid, check=False).stdout.strip()
        if pid.isdigit() and int(pid) != shell.pid:
            found.append((int(wid), int(pid)))
    return found


def test_accepting_installs_the_debian_package_then_the_shell_starts_again(updates, network, user,
                                                                           signer, tmp_path):
    serve_app(network, probe=Response(hang=True))
    # The packaged program: stamped deb, so it takes the Debian entry over the plain one.
    app = stamped_copy(tmp_path / "app")
    zip_ran = tmp_path / "zip-ran.txt"
    zip_package = recording_installer(zip_ran)
    package = updates.offer_good_package(
        platform=DEB_PLATFORM,
        more={PLATFORM: (ZIP_PACKAGE, signer.sign(zip_package), zip_package)})
    shell = updates.start(binary=str(app), args=("a", "c d"))
    shell.wait_window()
    wid = wait_prompt(shell)
    dialogs.press(shell, wid, "Return")
    assert shell.wait_exit(60) == 0, shell.output()
    restarted = []
    try:
        downloads = requests_for(network.site, PACKAGE)
        assert len(downloads) == 1
        assert downloads[0]["headers"].get("Accept") == "application/octet-stream"
        assert requests_for(network.site, ZIP_PACKAGE) == []

        # pkexec ran the helper beside the program on the package the shell had placed, and the
        # shell waited for it: it was still the running instance then.
        argv = updates.record.read_text().splitlines()
        assert len(argv) == 2, argv
        assert argv[0] == str(app.parent / "korvaset-install-update")
        folder = os.path.basename(os.path.dirname(argv[1]))
        assert os.path.dirname(os.path.dirname(argv[1])) == str(updates.tmpdir)
        assert folder.startswith("Korvaset-0.2.0-updater-") and len(folder) == 29, folder
        assert os.path.basename(argv[1]) == "Korvaset-0.2.0-installer.deb"
        assert open(f"{updates.record}.deb", "rb").read() == package
        # Beside it, its signature as a .minisig file: the root helper checks it again.
        assert open(f"{updates.record}.minisig", "rb").read() == base64.b64decode(updates.signature)
        assert open(f"{updates.record}.lock").read().strip() == "held"
        # Installed, so the file is gone with its folder.
        assert updates.updater_folders() == []
        assert not zip_ran.exists()

        # The program started again, with the arguments it had, as the first instance.
        restarted = wait_until(lambda: other_windows(shell), timeout=60,
                               message="the program did not start again")
        _, pid = restarted[0]
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[:-1]
        assert cmdline == [str(app).encode(), b"a", b"c d"]
        assert os.readlink(f"/proc/{pid}/exe") == str(app.parent / "korvaset-shell")
        assert lock_held(user)
        # It was watched: the update guard started it from a copy of its own, with the channel
        # to report on, saw its first page and went, taking its copy along; nothing was
        # remembered, nothing is told.
        environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        assert b"KORVASET_UPDATE_HEALTH=fd:3" in environ
        wait_until(lambda: not list(updates.tmpdir.glob("korvaset-update-guard-*")),
                   message="the update guard's copy stayed behind")
        assert not (user.data / f"{IDENTIFIER}-update").exists()
        time.sleep(QUIET_SECONDS)
        assert [w for w, p in other_windows(shell, NOTICE) if p == pid] == []
    finally:
        for wid, pid in restarted:
            x(shell.env, "wmctrl", "-i", "-c", hex(wid), check=False)
            try:
                wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)
            except AssertionError:
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("failure",
                         ["package 404", "bad signature", "package too large",
                          "authentication refused", "ZIP offered", "redirect to plain http"])
def test_failed_install_shows_one_notice_and_the_shell_goes_on(updates, network, user, signer,
                                                                tmp_path, failure):
    serve_app(network, probe=Response(hang=True))
    extra_env = {}
    zip_ran = tmp_path / "zip-ran.txt"
    if failure == "package 404":
        package = debian_package(tmp_path / "deb")
        offer(network.site, "0.2.0", PACKAGE, signer.sign(package))  # no package route
    elif failure == "bad signature":
        package = bytearray(debian_package(tmp_path / "deb"))
        signature = signer.sign(bytes(package))
        package[len(package) // 2] ^= 0x01
        offer(network.site, "0.2.0", PACKAGE, signature, bytes(package))
    elif failure == "package too large":
        # Correctly signed, but one byte over the limit this shell is given.
        package = updates.offer_good_package()
        extra_env["KORVASET_TEST_MAX_PACKAGE_BYTES"] = str(len(package) - 1)
    elif failure == "authentication refused":
        updates.offer_good_package()
        # pkexec's status when the user dismisses the password dialog.
        refusing = pkexec_recorder(tmp_path / "pkexec-refuses", updates.record, code=126)
        extra_env["KORVASET_TEST_PKEXEC"] = str(refusing)
    elif failure == "ZIP offered":
        # Signed by the right key, and holding a program that could run here: still refused.
        package = recording_installer(zip_ran)
        offer(network.site, "0.2.0", ZIP_PACKAGE, signer.sign(package), package)
    else:
        # The genuine package, one hop away over plain http, which the proxy would carry: only
        # the https rule keeps the download from taking it.
        package = updates.offer_good_package()
        network.site.route(HOST, PACKAGE, Response(302, "", {"Location": f"http://{HOST}{PLAIN}"}))
        network.site.route(HOST, PLAIN, Response(200, package))
        extra_env["http_proxy"] = network.proxy_url
    enable_accessibility(user)
    shell = updates.start(extra_env=extra_env)
    main = shell.wait_window()
    dialogs.press(shell, wait_prompt(shell), "Return")

    notice = shell.wait_window(NOTICE, timeout=60)
    def notice_labels():
        found = find_all(a11y_tree(shell.env, shell.pid), name=NOTICE)
        return [n["name"] for n in find_all(found, role="label")] or None
    assert NOTICE_TEXT in wait_until(notice_labels, message="the notice is not in the tree")
    time.sleep(QUIET_SECONDS)
    assert shell.windows(f"^{NOTICE}$") == [notice]
    # The window stayed: nothing was taken down for an installation that did not happen.
    assert sorted(shell.windows()) == sorted([main, notice])
    package_path = ZIP_PACKAGE if failure == "ZIP offered" else PACKAGE
    assert len(requests_for(network.site, package_path)) == 1
    if failure == "authentication refused":
        assert open(f"{updates.record}.lock").read().strip() == "held"
    else:
        assert not updates.record.exists()
    assert not zip_ran.exists()
    assert updates.updater_folders() == []
    assert lock_held(user)
    assert not network.site.find(lambda r: r["scheme"] == "http")

    dialogs.press(shell, notice, "Return")
    wait_until(lambda: not shell.windows(f"^{NOTICE}$"), message="the notice stayed open")
    time.sleep(1)
    assert shell.proc.poll() is None
    assert shell.windows() == [main]


def slow(how, body, headers=None):
    """The answer of a server that stops moving: its head, then nothing or a byte a second."""
    return Response(200, body, headers, stall=how.startswith("the head, then nothing"),
                    trickle=1.0 if how == "a byte a second" else None)


@pytest.mark.parametrize("how", ["the head, then nothing", "a byte a second",
                                 "the head, then nothing, under the product's limits"])
def test_a_download_that_stops_moving_ends_in_the_one_notice_within_the_limit(
        updates, network, user, how):
    serve_app(network, probe=Response(hang=True))
    package = updates.offer_good_package()
    network.site.route(HOST, PACKAGE, slow(how, package))
    product = "product" in how
    limit = PRODUCT_LIMIT_S if product else LIMIT_MS / 1000
    shell = updates.start(extra_env={} if product else
                          {"KORVASET_TEST_TRANSFER_LIMIT_MS": str(LIMIT_MS)})
    main = shell.wait_window()
    dialogs.press(shell, wait_prompt(shell), "Return")

    notice = shell.wait_window(NOTICE, timeout=limit + 60)
    shown_at = time.time()
    left = network.site.wait_for_hangup(PACKAGE, timeout=10)
    assert left, "the shell never let go of the package's connection"
    gave_up = left["left_at"] - left["head_at"]
    print(f"{how}: gave up {gave_up:.1f} s after the head, notice "
          f"{shown_at - left['head_at']:.1f} s after it (limit {limit:.0f} s)")
    # Not before the limit, and not long after it.
    assert limit - 0.5 <= gave_up <= limit + SLACK_S
    assert shown_at - left["head_at"] <= limit + SLACK_S
    if how == "a byte a second":
        assert 0 < left["sent"] < len(package)
    # Nothing written, nothing handed to pkexec, the window and the lock as they were.
    assert updates.updater_folders() == []
    assert not updates.record.exists()
    assert lock_held(user)
    assert sorted(shell.windows()) == sorted([main, notice])
    assert len(requests_for(network.site, PACKAGE)) == 1


@pytest.mark.parametrize("how", ["the head, then nothing", "a byte a second",
                                 "a redirect to plain http", "a package address over plain http"])
def test_a_check_that_stops_moving_or_leaves_https_ends_silently(updates, network, signer,
                                                                 tmp_path, how):
    serve_app(network)
    package = debian_package(tmp_path / "deb")
    text = offer(network.site, "0.2.0", PACKAGE, signer.sign(package), package,
                 scheme="http" if how == "a package address over plain http" else "https")
    json_type = {"Content-Type": "application/json"}
    if how == "a redirect to plain http":
        # The same manifest, one hop away over plain http, which the proxy would carry.
        network.site.route(HOST, MANIFEST_PATH,
                           Response(302, "", {"Location": f"http://{HOST}{PLAIN}"}))
        network.site.route(HOST, PLAIN, Response(200, text, json_type))
    elif how != "a package address over plain http":
        network.site.route(HOST, MANIFEST_PATH, slow(how, text, json_type))
    shell = updates.start(extra_env={"KORVASET_TEST_TRANSFER_LIMIT_MS": str(LIMIT_MS),
                                     "http_proxy": network.proxy_url})
    main = shell.wait_window()
    limit = LIMIT_MS / 1000
    if how in ("the head, then nothing", "a byte a second"):
        left = network.site.wait_for_hangup(MANIFEST_PATH, timeout=limit + 60)
        assert left, "the check never let go of the manifest's connection"
        assert limit - 0.5 <= left["left_at"] - left["head_at"] <= limit + SLACK_S
    else:
        assert network.site.wait_for(lambda r: r["path"] == MANIFEST_PATH)
    # The check ended as any failed check does: nothing to see, nothing fetched over http.
    time.sleep(QUIET_SECONDS)
    assert shell.windows() == [main]
    assert shell.proc.poll() is None
    assert requests_for(network.site, PACKAGE) == []
    assert not network.site.find(lambda r: r["scheme"] == "http")
    assert updates.updater_folders() == []


def test_closing_the_window_while_the_check_waits_exits_zero(updates, network):
    serve_app(network)
    network.site.route(HOST, MANIFEST_PATH, Response(hang=True))
    shell = updates.start()
    wid = shell.wait_window()
    assert network.site.wait_for(lambda r: r["host"] == HOST and r["path"] == MANIFEST_PATH)
    shell.close(wid)
    assert shell.wait_exit(60) == 0, shell.output()


def test_window_creation_failure_exits_101_without_asking(updates, network):
    serve_app(network)
    updates.offer_good_package()
    shell = updates.start(extra_env={"KORVASET_TEST_FAIL_WINDOW": "1"})
    assert shell.wait_exit(30) == 101
    time.sleep(1)
    assert requests_for(network.site) == []
    assert HOST not in network.connects
