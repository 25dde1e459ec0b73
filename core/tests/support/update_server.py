#!/usr/bin/env python3
# A small web server for the updater's tests: HTTPS with the test's certificate (or plain HTTP
# without one) on a loopback address, serving a folder and a few routes that misbehave.
# Prints its port on the first line of standard output; logs every connection and request.
import argparse
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    sys.stderr = open(args.log + ".err", "a", buffering=1)
    lock = threading.Lock()

    def log(line):
        with lock, open(args.log, "a") as f:
            f.write(line + "\n")

    def file_bytes(name):
        path = os.path.join(args.root, name)
        if not name or ".." in name.split("/") or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()
            super().setup()

        def head(self, status, length, extra=()):
            self.send_response(status)
            self.send_header("Content-Length", str(length))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.flush()

        def serve(self, body):
            if body is None:
                self.head(404, 0)
                return
            self.head(200, len(body))
            self.wfile.write(body)

        def do_GET(self):
            log("GET " + self.path)
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            route, _, rest = url.path.lstrip("/").partition("/")
            if url.path == "/":
                self.serve(file_bytes("index"))
            elif route == "files":
                self.serve(file_bytes(rest))
            elif route == "download":
                self.serve(file_bytes("download-" + query.get("id", [""])[0]))
            elif route == "no-head":
                time.sleep(600)
            elif route == "silent":
                self.head(200, 1000000)
                time.sleep(600)
            elif route == "trickle":
                self.head(200, 1000000)
                while True:
                    self.wfile.write(b"x")
                    time.sleep(0.5)
            elif route == "steady":
                body = file_bytes(rest)
                step = int(query["bps"][0]) // 10
                self.head(200, len(body))
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    time.sleep(0.1)
            elif route == "held":
                body = file_bytes(rest)
                part = int(query["part"][0])
                self.head(200, len(body))
                self.wfile.write(body[:part])
                self.wfile.flush()
                release = os.path.join(args.root, "release-" + rest)
                deadline = time.monotonic() + 120
                while not os.path.exists(release) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.wfile.write(body[part:])
            elif route == "truncated":
                body = file_bytes(rest)
                self.head(200, len(body) + 1)
                self.wfile.write(body)
                self.close_connection = True
            elif route == "redirect":
                self.head(302, 0, [("Location", query["to"][0])])
            elif route == "status":
                self.head(int(rest), 0)
            else:
                self.head(404, 0)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def verify_request(self, request, client_address):
            log("CONNECT %s:%d" % client_address)
            return True

        def handle_error(self, request, client_address):
            pass

    server = Server((args.host, 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
