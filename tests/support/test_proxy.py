#!/usr/bin/python3
"""A forward proxy on 127.0.0.1 for the tests, http and https (CONNECT).

Every target host name is taken to mean 127.0.0.1 (the port is kept), so a
test can address a name such as "inbox.test" that nothing else resolves and
that no loopback rule exempts from proxying: a request that arrives at the
test server under that name can only have come through here.

Prints its port as the first line of stdout. The head of the first request of
every client connection (the CONNECT line, or the absolute-form request line
and its headers) is recorded in RECORD_DIR as NNNNNN-cCCCC.http, like
test_server.py does; after it the bytes are relayed both ways unchanged.

With --refuse-connect STATUS it answers every CONNECT with that status and
the --refuse-header lines instead of opening the tunnel, as a proxy that
will not reach the host does.

    test_proxy.py --record DIR [--refuse-connect STATUS [--refuse-header "Name: value"]...]
                  [--exit-on-stdin-eof] [--max-lifetime S]
"""

import argparse
import os
import socket
import sys
import threading
import urllib.parse

lock = threading.Lock()
counter = [0]


def record(directory, raw):
    with lock:
        counter[0] += 1
        number = counter[0]
    if not directory:
        return
    name = "%06d-c%04d.http" % (number, number)
    temporary = os.path.join(directory, "." + name + ".tmp")
    with open(temporary, "wb") as out:
        out.write(raw)
    os.rename(temporary, os.path.join(directory, name))


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def handle(client, directory, refusal):
    upstream = None
    try:
        buffer = b""
        while b"\r\n\r\n" not in buffer:
            data = client.recv(65536)
            if not data:
                return
            buffer += data
        end = buffer.index(b"\r\n\r\n") + 4
        head, rest = buffer[:end], buffer[end:]
        method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
        record(directory, head)
        if method == "CONNECT" and refusal:
            client.sendall(refusal)
            return
        if method == "CONNECT":
            port = int(target.rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            port = urllib.parse.urlsplit(target).port or 80
            upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            upstream.settimeout(None)
            upstream.sendall(head)
        if rest:
            upstream.sendall(rest)
        back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
        back.start()
        relay(client, upstream)
        back.join()
    except (OSError, ValueError, IndexError):
        try:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
    finally:
        for sock in (client, upstream):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass


def watch_stdin():
    while sys.stdin.buffer.read(65536):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--max-lifetime", type=float, default=600)
    parser.add_argument("--refuse-connect", type=int)
    parser.add_argument("--refuse-header", action="append", default=[])
    args = parser.parse_args()
    refusal = None
    if args.refuse_connect:
        lines = ["HTTP/1.1 %d Refused" % args.refuse_connect] + args.refuse_header + ["Content-Length: 0", "", ""]
        refusal = "\r\n".join(lines).encode("latin-1")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, daemon=True).start()
    timer = threading.Timer(args.max_lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client, args.record, refusal), daemon=True).start()


if __name__ == "__main__":
    main()
