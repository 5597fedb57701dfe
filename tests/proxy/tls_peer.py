#!/usr/bin/env python3
"""A TLS server on loopback for the transport's tests, one behaviour per run.

  tls_peer.py MODE CERT KEY
    serve      answers every request with 200 "ok" (keep-alive), any TLS version
    tls12      the same, offering only TLS 1.2
    tls13      the same, offering only TLS 1.3
    stall      completes the handshake, reads the request and never answers
    silent     accepts the connection and never speaks (no handshake)
    truncated  reads the client's hello, sends a cut-off server hello and closes
    proxy      an HTTPS proxy: over TLS, answers CONNECT host:port with 200 and relays bytes

Binds 127.0.0.1 on a free port and prints "port N" once listening, and "connection" for
each connection accepted.
"""
import select
import socket
import socketserver
import ssl
import sys
import time

mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if mode == "tls12":
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
elif mode == "tls13":
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3

REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None
        rest += data
    return rest[length:]


def tunnel(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return
        head += data
    line = head.split(b"\r\n")[0].decode()
    print(line, flush=True)
    host, _, port = line.split(" ")[1].rpartition(":")
    target = socket.create_connection((host, int(port)), timeout=10)
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    conn.setblocking(False)
    target.setblocking(False)
    while True:
        if conn.pending() == 0:
            select.select([conn, target], [], [], 30)
        for src, dst in ((conn, target), (target, conn)):
            try:
                data = src.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            if not data:
                return
            dst.setblocking(True)
            dst.sendall(data)
            dst.setblocking(False)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        raw = self.request
        raw.settimeout(30)
        print("connection", flush=True)
        try:
            if mode == "silent":
                while raw.recv(4096):
                    pass
                return
            if mode == "truncated":
                raw.recv(4096)
                # A handshake record announcing 100 bytes of which only 6 arrive.
                raw.sendall(bytes([0x16, 0x03, 0x03, 0x00, 0x64, 0x02, 0x00, 0x00, 0x60, 0x03, 0x03]))
                time.sleep(0.05)
                return
            conn = ctx.wrap_socket(raw, server_side=True)
            if mode == "proxy":
                return tunnel(conn)
            buf = b""
            while True:
                buf = read_request(conn, buf)
                if buf is None:
                    return
                if mode == "stall":
                    while conn.recv(4096):
                        pass
                    return
                conn.sendall(REPLY)
        except (OSError, ssl.SSLError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", 0), Handler) as server:
    print("port", server.server_address[1], flush=True)
    server.serve_forever()
