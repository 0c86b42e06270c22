#!/usr/bin/env python3
"""Holds many idle keep-alive HTTPS connections, for measuring what a server
spends on each: opens COUNT TLS connections to 127.0.0.1:PORT (certificates
not checked: the bench's own), sends one GET of PATH on each and reads its
whole response, prints "ready" once every connection is idle, then keeps them
open until standard input ends or SECONDS pass. Exits 1 if a connection fails.

    https_idle_clients.py PORT COUNT PATH SECONDS
"""
import resource
import select
import socket
import ssl
import sys
import time


def fetch(context, port, path):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    s = context.wrap_socket(raw, server_hostname="localhost")
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    return s


def main():
    port, count, path, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        sockets = [fetch(context, port, path) for _ in range(count)]
    except OSError as e:
        print(f"https_idle_clients: {e}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if ready and not sys.stdin.buffer.read1(4096):
            break
    for s in sockets:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
