#!/usr/bin/env python3
"""A loopback HTTP peer for the client tests (started by scripts/servers/nginx.sh).

/py/echo...     200; the body is the request line, its headers, a blank line and its body
/py/407         407 Proxy Authentication Required, body "denied"
/py/nolength    200 without Content-Length (the connection closes after the body)
/py/loop        302 to itself
/py/cookies     200 with Set-Cookie and Authentication-Info headers
/py/bigheaders  200 with about 4 KB of headers
/py/goto?URL    307 to URL
/py/auth...     401 asking for Basic credentials, "unauthorized"; with an
                Authorization header the echo of /py/echo
"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        data = self.body()
        path = self.path
        if path.startswith("/py/407"):
            self.answer(407, b"denied", [("Proxy-Authenticate", 'Basic realm="tavrik"')])
        elif path.startswith("/py/nolength"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"a body without a length " * 100)
            self.close_connection = True
        elif path.startswith("/py/loop"):
            self.answer(302, b"", [("Location", "/py/loop")])
        elif path.startswith("/py/cookies"):
            self.answer(200, b"ok", [("Set-Cookie", "session=cookie-secret; Path=/"),
                                     ("Authentication-Info", 'nextnonce="nonce-secret"')])
        elif path.startswith("/py/goto?"):
            self.answer(307, b"", [("Location", path[len("/py/goto?"):])])
        elif path.startswith("/py/auth") and not self.headers.get("Authorization"):
            self.answer(401, b"unauthorized", [("WWW-Authenticate", 'Basic realm="tavrik"')])
        elif path.startswith("/py/bigheaders"):
            self.answer(200, b"big", [("X-Filler-%d" % i, "x" * 100) for i in range(40)])
        else:
            head = "%s %s\r\n" % (self.command, path)
            for name, value in self.headers.items():
                head += "%s: %s\r\n" % (name, value)
            self.answer(200, head.encode("latin-1") + b"\r\n" + data, [("Content-Type", "text/plain")])

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
