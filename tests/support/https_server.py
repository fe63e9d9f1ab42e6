"""Loopback HTTPS server (or CONNECT proxy) for tests and benchmarks of the updater's HTTP client.

Server:  https_server.py --cert C --key K --routes ROUTES.json --log LOG.jsonl
Proxy:   https_server.py --proxy --log LOG.jsonl

Binds 127.0.0.1 on a free port and prints "PORT <n>" on standard output once it accepts
connections. Every request is appended to LOG as one JSON line before it is answered.

ROUTES maps a request target ("/a/b?q=1", tried first) or a path ("/a/b") to an answer:
  {"status": 200, "headers": {...}, "body": "text"}
  {"file": "/path"}    the bytes of a file as the body (binary packages)
  {"fill": {"head": "...", "byte": "x", "count": N, "tail": "..."}}  a large body, streamed
  {"no_length": true}  no Content-Length: the body ends when the connection closes
  {"hang": true}       never answers
  {"stall": true}      the head (Content-Length from "length", default 1000), then nothing until
                       the client leaves
  {"trickle": {"bytes": B, "every": S, "count": N}}  a body of N bytes ("x"), B at a time every
                       S seconds
Anything else gets 404.
"""
import argparse
import http.server
import json
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "target": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.record()
        route = self.routes.get(self.path) or self.routes.get(urllib.parse.urlsplit(self.path).path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if route.get("hang"):
            time.sleep(3600)
            return
        if route.get("stall") or route.get("trickle"):
            self.send_slowly(route)
            return
        body = route.get("body", "").encode()
        if route.get("file"):
            with open(route["file"], "rb") as f:
                body = f.read()
        fill = route.get("fill")
        if fill:
            head, tail = fill.get("head", "").encode(), fill.get("tail", "").encode()
            length = len(head) + fill["count"] + len(tail)
        else:
            length = len(body)
        self.send_response(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        if route.get("no_length"):
            headers["Connection"] = "close"
            self.close_connection = True
        else:
            headers.setdefault("Content-Length", str(length))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        try:
            if fill:
                self.wfile.write(head)
                block = fill.get("byte", "x").encode() * CHUNK
                left = fill["count"]
                while left > 0:
                    n = min(left, CHUNK)
                    self.wfile.write(block[:n])
                    left -= n
                self.wfile.write(tail)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True  # the client stopped reading; that is its right


    def send_slowly(self, route):
        trickle = route.get("trickle") or {"bytes": 0, "every": 3600, "count": 0}
        self.send_response(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        headers.setdefault("Content-Length", str(trickle["count"] or route.get("length", 1000)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        left = trickle["count"]
        deadline = time.monotonic() + 3600
        try:
            while time.monotonic() < deadline:
                if left > 0:
                    n = min(left, trickle["bytes"])
                    self.wfile.write(b"x" * n)
                    self.wfile.flush()
                    left -= n
                # Waits out the pause, or notices the client leave: its end becomes readable.
                ready, _, _ = select.select([self.connection], [], [], trickle["every"])
                if ready and not self.connection.recv(1):
                    return
                if left == 0 and trickle["count"]:
                    return
        except (OSError, ssl.SSLError):
            return


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """CONNECT only: tunnels bytes to the requested loopback host and port."""
    protocol_version = "HTTP/1.1"
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": "CONNECT", "target": self.path}) + "\n")
        host, _, port = self.path.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            self.send_error(403)
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 30)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        # Head and body go out as separate writes; without this, Nagle's algorithm holds the
        # body back until the client's delayed ACK, adding ~40 ms to every answer.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs on the connection's own thread, so a client that refuses the
        # certificate (or never speaks) does not hold up the others.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except OSError:
                return
        try:
            super().finish_request(request, client_address)
        finally:
            if self.tls:
                try:
                    request.unwrap()  # close_notify: a body ended by closing is then complete
                except (OSError, ValueError):
                    pass
                request.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--routes")
    p.add_argument("--log", required=True)
    p.add_argument("--proxy", action="store_true")
    a = p.parse_args()
    if a.proxy:
        ProxyHandler.log_path = a.log
        server = Server(("127.0.0.1", 0), ProxyHandler)
    else:
        with open(a.routes, encoding="utf-8") as f:
            Handler.routes = json.load(f)
        Handler.log_path = a.log
        server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.tls = ctx
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
