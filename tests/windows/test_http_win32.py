"""The WinHTTP client under Wine against a loopback server: redirects are followed to the final
answer, request headers and the User-Agent reach the server, the body arrives whole, and an
http address is refused unless the client allows http."""
import http.server
import json
import threading

import pytest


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
