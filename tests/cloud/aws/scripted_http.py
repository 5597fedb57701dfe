#!/usr/bin/env python3
"""A loopback HTTP server that answers the n-th request with the n-th scripted answer (the last
one repeats). Usage: scripted_http.py ANSWERS.json, where the file holds a list of
{"status": 400, "body": "...", "delay": 0}. Prints "listening on 127.0.0.1:PORT"; each request
is logged on standard error as "request N <first header line of Authorization>"."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

answers = json.load(open(sys.argv[1]))
count = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        i = count[0]
        count[0] += 1
        a = answers[min(i, len(answers) - 1)]
        sys.stderr.write("request %d %s\n" % (count[0], self.headers.get("X-Amz-Target", "")))
        sys.stderr.flush()
        if a.get("delay"):
            time.sleep(a["delay"])
        data = a["body"].encode()
        self.send_response(a["status"])
        self.send_header("Content-Type", a.get("type", "text/xml"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
print("listening on 127.0.0.1:%d" % srv.server_address[1], flush=True)
srv.serve_forever()
