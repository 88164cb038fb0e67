#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the discovery tests.

  pellwin_http_stub.py DIRECTORY PORT_FILE [CERTIFICATE KEY]

With a certificate and key it speaks HTTPS. Serves the files of DIRECTORY (the query is ignored) and writes the port it holds to
PORT_FILE once it listens. Each request's path and query is appended to DIRECTORY/../requests.
A few paths behave on purpose:
  /redirect/N/REST  answers 302 to /redirect/N-1/REST, and /REST at 0
  /location?URL     answers 302 to URL as given
  /chunked/REST     sends the file REST with chunked transfer coding
  /endless          sends data without a length until the client goes
"""
import http.server
import os
import ssl
import sys

root = os.path.abspath(sys.argv[1])
port_file = sys.argv[2]
request_log = os.path.join(os.path.dirname(root), "requests")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file(self, path):
        path = path.split("?", 1)[0].lstrip("/")
        full = os.path.abspath(os.path.join(root, path))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def do_GET(self):
        with open(request_log, "a") as log:
            log.write(self.path + "\n")
        parts = self.path.split("/")
        if self.path.startswith("/location?"):
            self.send_response(302)
            self.send_header("Location", self.path.split("?", 1)[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/redirect/"):
            count = int(parts[2])
            rest = "/".join(parts[3:])
            target = "/redirect/%d/%s" % (count - 1, rest) if count > 0 else "/" + rest
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                return
        if self.path.startswith("/chunked/"):
            data = self.file("/".join(parts[2:]))
            if data is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 7):
                piece = data[i:i + 7]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        data = self.file(self.path)
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
