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

import os
import socket
import sys
import threading
import urllib.parse

# The shared module sits beside this file, however python was started; its
# compiled copy is not written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serving  # noqa: E402

lock = threading.Lock()
counter = [0]


def record(directory, raw):
    with lock:
        counter[0] += 1
        number = counter[0]
    serving.write_record(directory, "%06d-c%04d.http" % (number, number), raw)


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
        serving.close(client, upstream)


def main():
    parser = serving.argument_parser(__doc__.splitlines()[0])
    parser.add_argument("--refuse-connect", type=int)
    parser.add_argument("--refuse-header", action="append", default=[])
    args = parser.parse_args()
    refusal = None
    if args.refuse_connect:
        lines = ["HTTP/1.1 %d Refused" % args.refuse_connect] + args.refuse_header + ["Content-Length: 0", "", ""]
        refusal = "\r\n".join(lines).encode("latin-1")

    serving.serve(args, lambda client: handle(client, args.record, refusal))


if __name__ == "__main__":
    main()
