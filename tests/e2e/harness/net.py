"""Loopback network for end-to-end tests: a per-run test CA, one HTTPS (and plain HTTP) server
that answers for every test host by its Host header, and a proxy that the shell's web view and
HTTP client use, so real-looking host names never touch DNS or /etc/hosts."""
import http.server
import json
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

TEST_HOSTS = [
    "app.korvaset.test", "updates.korvaset.test", "other.korvaset.test",
    "proj.supabase.co", "example.org", "www.example.org",
]


def make_ca(folder, hosts=TEST_HOSTS):
    """A fresh CA and a server certificate for `hosts`, signed by it."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca_pem = folder / "ca.key", folder / "ca.pem"
    key, csr, pem = folder / "server.key", folder / "server.csr", folder / "server.pem"
    ext = folder / "server.ext"

    def run(*args):
        subprocess.run(args, check=True, capture_output=True)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-keyout", str(ca_key), "-out", str(ca_pem), "-subj", "/CN=Korvaset Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr),
        "-subj", "/CN=korvaset test server")
    ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName="
                   + ",".join(f"DNS:{h}" for h in hosts) + ",IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_pem), "-CAkey", str(ca_key),
        "-CAcreateserial", "-days", "2", "-out", str(pem), "-extfile", str(ext))
    return ca_pem, pem, key


class Response:
    def __init__(self, status=200, body=b"", headers=None, delay=0.0, hang=False, drop=False,
                 stall=False, trickle=None):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = headers or {}
        self.delay = delay
        self.hang = hang
        self.drop = drop  # close the connection without any answer
        # The head (with the body's Content-Length), then nothing: a server that stopped.
        self.stall = stall
        # The head, then the body one byte every `trickle` seconds.
        self.trickle = trickle


class Site:
    """Routes by (host, path) to a Response or a callable(request) -> Response; records requests."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.hangups = []  # answers sent slowly: {"host", "path", "head_at", "left_at", "sent"}
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.stopping = threading.Event()

    def route(self, host, path, response):
        self.routes[(host, path)] = response

    def page(self, host, path, html):
        self.route(host, path, Response(200, html, {"Content-Type": "text/html; charset=utf-8"}))

    def record(self, req):
        with self.lock:
            self.requests.append(req)
            self.changed.notify_all()

    def hung_up(self, entry):
        with self.lock:
            self.hangups.append(entry)
            self.changed.notify_all()

    def wait_for_hangup(self, path, timeout=60):
        """The record of the client leaving a slow answer at `path`, or None."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                found = [h for h in self.hangups if h["path"] == path]
                if found:
                    return found[0]
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def find(self, predicate):
        with self.lock:
            return [r for r in self.requests if predicate(r)]

    def wait_for(self, predicate, timeout=30, count=1):
        deadline = time.time() + timeout
        with self.lock:
            while True:
                found = [r for r in self.requests if predicate(r)]
                if len(found) >= count:
                    return found
                left = deadline - time.time()
                if left <= 0:
                    return found
                self.changed.wait(left)

    def reports(self, host=None):
        """JSON bodies / query values pages sent to /report."""
        out = []
        for r in self.find(lambda r: r["path"] == "/report" and (host is None or r["host"] == host)):
            out.append(r["query"] | ({"body": r["body"]} if r["body"] else {}))
        return out


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    site = None
    scheme = "https"

    def log_message(self, *a):
        pass

    def _serve(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if url.netloc:  # absolute-form through the plain proxy
            host = url.hostname or host
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        req = {"method": self.command, "scheme": self.scheme, "host": host, "path": path,
               "query": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)), "headers": dict(self.headers),
               "body": body, "time": time.time()}
        self.site.record(req)
        resp = self.site.routes.get((host, path)) or self.site.routes.get((host, "*"))
        if callable(resp):
            resp = resp(req)
        if resp is None:
            resp = Response(404, "not found", {"Content-Type": "text/plain"})
        if resp.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if resp.hang:
            self.site.stopping.wait(600)
            return
        if resp.delay:
            time.sleep(resp.delay)
        if resp.stall or resp.trickle:
            self._send_slowly(req, resp)
            return
        self.send_response(resp.status)
        headers = {"Content-Length": str(len(resp.body)), "Cache-Control": "no-store"}
        headers.update(resp.headers)
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(resp.body)

    def _send_slowly(self, req, resp):
        """The head at once, then the body a byte at a time (or not at all), until the client
        leaves; when it left is recorded on the site."""
        self.send_response(resp.status)
        headers = {"Content-Length": str(len(resp.body)), "Cache-Control": "no-store"}
        headers.update(resp.headers)
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        head_at = time.time()
        sent = 0
        try:
            while not self.site.stopping.is_set():
                if resp.trickle and sent < len(resp.body):
                    self.wfile.write(resp.body[sent:sent + 1])
                    self.wfile.flush()
                    sent += 1
                # Waits out the pause, or sees the client leave: its end turns readable.
                ready, _, _ = select.select([self.connection], [], [], resp.trickle or 0.2)
                if ready and not self.connection.recv(1):
                    break
        except (OSError, ssl.SSLError):
            pass
        self.site.hung_up({"host": req["host"], "path": req["path"], "head_at": head_at,
                           "left_at": time.time(), "sent": sent})

    do_GET = do_POST = do_HEAD = do_PUT = _serve


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Network:
    """HTTPS + HTTP servers for every test host and a proxy in front of them."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.ca, cert, key = make_ca(self.folder)
        self.site = Site()
        self.refused_hosts = set()
        self.connects = []
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(cert), str(key))
        https_handler = type("H", (_Handler,), {"site": self.site, "scheme": "https"})
        http_handler = type("P", (_Handler,), {"site": self.site, "scheme": "http"})
        self.https = _Server(("127.0.0.1", 0), https_handler)
        self.https.socket = ctx.wrap_socket(self.https.socket, server_side=True)
        self.http = _Server(("127.0.0.1", 0), http_handler)
        self.proxy = _Server(("127.0.0.1", 0), self._proxy_handler())
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True)
                        for s in (self.https, self.http, self.proxy)]
        for t in self.threads:
            t.start()

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.proxy.server_address[1]}"

    @property
    def https_port(self):
        return self.https.server_address[1]

    def _proxy_handler(self):
        net = self

        class ProxyHandler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def refuse(self):
                # The connection just ends, as when the host refuses it: clients then report
                # a transport failure (a 502 from the proxy would count as an answer).
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            def do_CONNECT(self):
                host = self.path.rsplit(":", 1)[0]
                net.connects.append(host)
                if host in net.refused_hosts:
                    self.refuse()
                    return
                upstream = socket.create_connection(("127.0.0.1", net.https_port))
                self.send_response(200, "Connection established")
                self.end_headers()
                self.close_connection = True
                pipe(self.connection, upstream)

            def _plain(self):
                host = urllib.parse.urlsplit(self.path).hostname or ""
                if host in net.refused_hosts:
                    self.refuse()
                    return
                upstream = socket.create_connection(("127.0.0.1", net.http.server_address[1]))
                head = f"{self.command} {self.path} {self.request_version}\r\n"
                head += "".join(f"{k}: {v}\r\n" for k, v in self.headers.items()) + "\r\n"
                upstream.sendall(head.encode("latin-1"))
                self.close_connection = True
                pipe(self.connection, upstream)

            do_GET = do_POST = do_HEAD = do_PUT = _plain

        return ProxyHandler

    def stop(self):
        self.site.stopping.set()
        for s in (self.proxy, self.https, self.http):
            s.shutdown()
            s.server_close()


def pipe(a, b):
    """Copies bytes both ways until either side closes."""
    socks = [a, b]
    try:
        while True:
            ready, _, broken = select.select(socks, [], socks, 60)
            if broken or not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        try:
            b.close()
        except OSError:
            pass
