#!/usr/bin/python3
"""Reads the bytes a server sent on one connection and checks them with h11,
a strict HTTP/1.1 client parser, as the answers to the given requests in
order. Prints one line per response: status, body length, and the headers
named with -H, in order; exits 1 (with the reason) at the first violation.

    h11_check.py FILE METHOD:TARGET... [-H NAME]...
"""
import sys

import h11


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    path = args.pop(0)
    names = []
    requests = []
    while args:
        a = args.pop(0)
        if a == "-H":
            names.append(args.pop(0).lower().encode())
        else:
            method, target = a.split(":", 1)
            requests.append((method, target))
    with open(path, "rb") as f:
        data = f.read()
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.receive_data(data)
    conn.receive_data(b"")  # the end of the stream, as the connection ended
    for method, target in requests:
        conn.send(h11.Request(method=method, target=target, headers=[("Host", "t")]))
        conn.send(h11.EndOfMessage())
        status, length, headers = None, 0, {}
        while True:
            try:
                event = conn.next_event()
            except h11.RemoteProtocolError as e:
                print(f"protocol error: {e}", file=sys.stderr)
                return 1
            if event is h11.NEED_DATA:
                print(f"the response to {method} {target} is incomplete", file=sys.stderr)
                return 1
            if isinstance(event, h11.InformationalResponse):
                continue
            if isinstance(event, h11.Response):
                status = event.status_code
                headers = {k.lower(): v for k, v in event.headers}
            elif isinstance(event, h11.Data):
                length += len(event.data)
            elif isinstance(event, h11.EndOfMessage):
                break
            elif isinstance(event, h11.ConnectionClosed):
                print(f"closed before the response to {method} {target}", file=sys.stderr)
                return 1
        shown = " ".join(headers.get(n, b"-").decode("latin-1") for n in names)
        print(f"{status} {length} {shown}".rstrip())
        if conn.our_state is h11.DONE and conn.their_state is h11.DONE:
            conn.start_next_cycle()
        else:
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
