"""Page-to-shell commands: allowed only from the start page's origin in window "main", refused
with the ACL text everywhere else, and malformed calls answered with an error."""
import time

from harness.net import Response

APP = "app.korvaset.test"

HOSTED = """<!doctype html><meta charset=utf-8><script>
  const report = (w) => fetch('/report?' + new URLSearchParams(w), {cache: 'no-store'});
  async function call(command, body) {
    const r = await fetch('korvaset-ipc://localhost/' + encodeURIComponent(command),
                          {method: 'POST', body: body || '{}'});
    return {status: r.status, text: await r.text()};
  }
  (async () => {
    for (const command of ['plugin:app|version', 'plugin:opener|open_url']) {
      try { await report(Object.assign({page: 'hosted', command}, await call(command,
               JSON.stringify({url: 'https://example.org/x'})))); }
      catch (e) { await report({page: 'hosted', command, thrown: String(e)}); }
    }
    // The start page's own origin, forged in a header, changes nothing.
    try {
      const r = await fetch('korvaset-ipc://localhost/plugin%3Aapp%7Cversion',
                            {method: 'POST', body: '{}', headers: {'X-Origin': 'korvaset://localhost'}});
      await report({page: 'hosted', command: 'forged', status: r.status, text: await r.text()});
    } catch (e) { await report({page: 'hosted', command: 'forged', thrown: String(e)}); }
    location.href = 'korvaset://localhost/komutlar.html';
  })();
</script>"""


def test_commands_are_allowed_only_for_the_local_origin(start_shell, network, user):
    network.site.route(APP, "/manifest.webmanifest", Response(200, "{}"))
    network.site.page(APP, "/giris", HOSTED)
    network.site.route(APP, "/report", Response(204))
    shell = start_shell()
    shell.wait_window()
    done = network.site.wait_for(lambda r: r["query"].get("done") == "1", timeout=60)
    assert done, f"the local page never finished: {network.site.reports()}"
    time.sleep(1)  # the sandboxed frame reports on its own
    reports = network.site.reports(APP)

    hosted = {r["command"]: r for r in reports if r.get("page") == "hosted"}
    assert hosted["plugin:app|version"]["status"] == "400"
    assert hosted["plugin:app|version"]["text"] == "Command plugin:app|version not allowed by ACL"
    assert hosted["plugin:opener|open_url"]["text"] == \
        "Command plugin:opener|open_url not allowed by ACL"
    assert hosted["forged"]["text"] == "Command plugin:app|version not allowed by ACL"

    local = {r["case"]: r for r in reports if r.get("page") == "local" and "case" in r}
    assert local["version"] == {"page": "local", "case": "version", "ok": "true", "value": '"0.1.0"'}
    assert local["name"]["value"] == '"Korvaset"'
    assert local["identifier"]["value"] == '"com.korvaset.masaustu"'
    assert local["title"]["value"] == '"Korvaset"'
    assert local["size"]["ok"] == "true" and '"width":1366' in local["size"]["value"]
    assert local["opener"]["error"] == "Command plugin:opener|open_url not allowed by ACL"
    assert local["notjson"] == {"page": "local", "case": "notjson", "ok": "false",
                                "error": "command arguments are not JSON"}
    assert local["array"]["error"] == "command arguments must be a JSON object"
    assert local["huge"]["error"] == "command body too large"
    assert local["unknown"]["error"] == "Command plugin:nothing|here not allowed by ACL"
    assert local["empty"]["error"] == "Command  not allowed by ACL"

    sandboxed = [r for r in reports if r.get("page") == "sandboxed"]
    assert sandboxed and sandboxed[0].get("text") == "Command plugin:app|version not allowed by ACL"

    assert user.opened() == []  # no refused call opened anything
    assert shell.proc.poll() is None  # and the shell is still running
