"""The WinHTTP client under Wine against a loopback server: redirects are followed to the final
answer, request headers and the User-Agent reach the server, the body arrives whole, and an
http address is refused unless the client allows http."""
import http.server
import json
import threading

import pytest

from harness.net import Response, make_ca


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/eski":
            self.send_response(302)
            self.send_header("Location", "/indir/masaustu.json")
            self.end_headers()
            return
        body = json.dumps({"path": self.path, "agent": self.headers.get("User-Agent"),
                           "accept": self.headers.get("Accept"),
                           "notes": "Güncelleme notları"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=s.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{s.server_address[1]}"
    s.shutdown()
    s.server_close()


def test_redirect_headers_and_body(wine, build_dir, server):
    result = wine.run(build_dir / "http_driver.exe",
                      ["--allow-http", f"{server}/eski", "Accept: application/json"])
    assert result.returncode == 0, result
    head, body = result.stdout.decode("utf-8").replace("\r\n", "\n").split("\n", 1)
    assert head == f"status=200 url={server}/indir/masaustu.json"
    got = json.loads(body)
    assert got["path"] == "/indir/masaustu.json"
    assert got["agent"].startswith("korvaset-updater/")
    assert got["accept"] == "application/json"
    assert got["notes"] == "Güncelleme notları"


def test_http_is_refused_without_allow_http(wine, build_dir, server):
    result = wine.run(build_dir / "http_driver.exe", [f"{server}/indir/masaustu.json"])
    assert result.returncode == 1
    assert result.stdout.startswith(b"error=transport"), result.stdout


# ---- HTTPS through the end-to-end harness's proxy, trusting a per-run test CA ----------------

MANIFEST = {"version": "0.2.0", "notes": "Güncelleme", "platforms": {}}


@pytest.fixture(scope="module")
def other_ca(tmp_path_factory):
    ca, _, _ = make_ca(tmp_path_factory.mktemp("other-ca"))
    return ca


@pytest.mark.parametrize("host, trusted, outcome", [
    ("updates.korvaset.test", "test CA", "fetched"),
    ("updates.korvaset.test", "no CA", "refused"),
    ("updates.korvaset.test", "another CA", "refused"),
    # The certificate does not name this host, though it chains to the trusted CA.
    ("unlisted.korvaset.test", "test CA", "refused"),
])
def test_https_manifest_trusts_only_the_test_ca(wine, build_dir, network, other_ca,
                                                 host, trusted, outcome):
    network.site.route("updates.korvaset.test", "/indir/masaustu.json",
                       Response(200, json.dumps(MANIFEST), {"Content-Type": "application/json"}))
    ca = {"test CA": network.ca, "another CA": other_ca, "no CA": None}[trusted]
    # Both variables: Wine's WinHTTP reads only the plain "host:port" proxy form, which the
    # client uses when one proxy serves both schemes.
    env = {"https_proxy": network.proxy_url, "http_proxy": network.proxy_url,
           "KORVASET_TEST_CA_FILE": wine.windows_path(ca) if ca else ""}
    url = f"https://{host}/indir/masaustu.json"
    result = wine.run(build_dir / "http_driver.exe", [url], env=env)
    answered = len(network.site.find(lambda r: r["host"] == host))
    if outcome == "fetched":
        assert result.returncode == 0, result
        head, body = result.stdout.decode("utf-8").replace("\r\n", "\n").split("\n", 1)
        assert head == f"status=200 url={url}"
        assert json.loads(body) == MANIFEST
        assert answered == 1
    else:
        assert result.returncode == 1, result
        assert result.stdout.startswith(b"error=transport"), result.stdout
        # Nothing of an answer from an untrusted server is read.
        assert b"status=" not in result.stdout
