#!/usr/bin/python3
"""A scriptable HTTP/1.1 server on 127.0.0.1 for the tests.

Binds an ephemeral port and prints it as the first line of stdout. Every
request is recorded byte for byte (request line, header lines, blank line,
body as received) in RECORD_DIR as NNNNNN-cCCCC.http, where NNNNNN counts
requests in order of arrival and CCCC counts connections, so connection reuse
is visible. A record is written to a temporary name and renamed, so a file
that exists is complete.

    test_server.py --record DIR [response options] [--tls-cert C --tls-key K]

Response options (they describe the answer to every request):
    --status N              status code (200)
    --status-line TEXT      the status line as sent, without its line end
                            (instead of "HTTP/1.1 N Reason")
    --header 'Name: value'  extra header line; repeatable
    --filler-headers N      N more header lines, "X-Filler-I: f", after those
    --body TEXT             response body ("")
    --body-size N           body of N bytes of 'x' (instead of --body)
    --delay-ms N            wait before answering
    --drip-bytes N --drip-interval-ms T
                            send the body N bytes at a time, T ms apart
    --hold                  read and record the request, then answer only once
                            the test has written a line "release" to stdin:
                            each such line lets one held answer go, in order
                            of arrival (the record says the request is in)
    --hang                  read the request, never answer (until killed)
    --drop                  read the request, close without an answer
    --close-after N         announce the whole body, send N bytes, close
    --reset-after N         announce the whole body, send N bytes, reset (RST)
    --stall-after N         announce the whole body, send N bytes, then send
                            nothing more and keep the connection open
    --chunked               send the body in chunked encoding (no length
                            declared); with --body-size as good as endless
    --endless-trailers      with --chunked: after the last chunk, send trailer
                            lines without end (until the peer goes)
    --redirect STATUS       answer with a redirect to --redirect-to (default
                            "/redirected"; "{port}" in it is this server's
                            port) for the first --redirect-count
                            requests (1; 0 = every request, a loop)
    --script JSON           a JSON list of objects, one per request in order
                            of arrival, the last repeating; keys as the
                            options above with '_' for '-' (status, header
                            [list], body, body_size, delay_ms, hang, ...).
                            Keys an object leaves out take the options' values.
Lifetime:
    --exit-on-stdin-eof     exit when stdin reaches end of file (the parent died)
    --max-lifetime S        exit after S seconds (600)

A request with "Expect: 100-continue" gets an interim 100 answer first.
Absolute-form request targets (as a forward proxy passes them) are accepted.
"""

import json
import os
import socket
import struct
import sys
import threading
import time

# The shared module sits beside this file, however python was started; its
# compiled copy is not written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serving  # noqa: E402

REASONS = {
    100: "Continue", 200: "OK", 201: "Created", 204: "No Content",
    301: "Moved Permanently", 302: "Found", 303: "See Other",
    307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 413: "Payload Too Large", 429: "Too Many Requests",
    500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
}

RESPONSE_KEYS = ("status", "status_line", "header", "filler_headers", "body", "body_size", "delay_ms",
                 "drip_bytes", "drip_interval_ms", "hold", "hang", "drop",
                 "close_after", "reset_after", "stall_after", "chunked", "endless_trailers",
                 "redirect", "redirect_to")


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.requests = 0
        self.connections = 0
        self.redirects = 0
        self.script = json.loads(args.script) if args.script else None
        # One permit per "release" line; a held answer takes one.
        self.released = threading.Semaphore(0)

    def control(self, line):
        if line == "release":
            self.released.release()

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def next_request(self):
        with self.lock:
            self.requests += 1
            return self.requests

    def response_for(self, index):
        spec = {key: getattr(self.args, key) for key in RESPONSE_KEYS}
        if self.script:
            spec.update(self.script[min(index - 1, len(self.script) - 1)])
        if spec["redirect"] and not self.script:
            with self.lock:
                count = self.args.redirect_count
                if count == 0 or self.redirects < count:
                    self.redirects += 1
                else:
                    spec["redirect"] = 0
        return spec


class Closed(Exception):
    pass


class Connection:
    def __init__(self, sock, state, number):
        self.sock = sock
        self.state = state
        self.number = number
        # Grows in place: a body of many megabytes arrives in linear time.
        self.buffer = bytearray()

    def read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buffer += data

    def read_until(self, marker):
        while marker not in self.buffer:
            self.read_more()
        end = self.buffer.index(marker) + len(marker)
        data = bytes(self.buffer[:end])
        del self.buffer[:end]
        return data

    def read_exactly(self, size):
        while len(self.buffer) < size:
            self.read_more()
        with memoryview(self.buffer) as view:
            data = bytes(view[:size])  # one copy, even of a body of many megabytes
        del self.buffer[:size]
        return data

    def read_request(self):
        head = self.read_until(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        if headers.get(b"expect", b"").lower() == b"100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            while True:
                size_line = self.read_until(b"\r\n")
                body += size_line
                size = int(size_line.split(b";")[0], 16)
                body += self.read_exactly(size + 2)
                if size == 0:
                    break
        elif b"content-length" in headers:
            body = self.read_exactly(int(headers[b"content-length"]))
        return head, body, headers

    def record(self, index, parts):
        serving.write_record(self.state.args.record, "%06d-c%04d.http" % (index, self.number), *parts)

    def answer(self, spec):
        if spec["delay_ms"]:
            time.sleep(spec["delay_ms"] / 1000.0)
        if spec["hold"] and not self.state.released.acquire(timeout=self.state.args.max_lifetime):
            raise Closed()
        if spec["hang"]:
            while True:
                time.sleep(3600)
        if spec["drop"]:
            raise Closed()
        status = spec["status"]
        headers = list(spec["header"] or [])
        headers += ["X-Filler-%d: f" % i for i in range(spec["filler_headers"])]
        if spec["redirect"]:
            status = spec["redirect"]
            headers.append("Location: " + spec["redirect_to"].replace("{port}", str(self.state.args.port)))
        if spec["body_size"] is not None:
            body_size = spec["body_size"]
            body = None
        else:
            body = (spec["body"] or "").encode()
            body_size = len(body)
        head = (spec["status_line"] or "HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))) + "\r\n"
        for line in headers:
            head += line + "\r\n"
        if spec["chunked"]:
            head += "Transfer-Encoding: chunked\r\n\r\n"
        else:
            head += "Content-Length: %d\r\n\r\n" % body_size
        self.sock.sendall(head.encode())

        cut = None
        for name in ("close_after", "reset_after", "stall_after"):
            if spec[name] is not None:
                cut = spec[name]
        limit = body_size if cut is None else min(cut, body_size)
        step = spec["drip_bytes"] or 65536
        sent = 0
        chunk_of_x = b"x" * step
        while sent < limit:
            size = min(step, limit - sent)
            piece = chunk_of_x[:size] if body is None else body[sent:sent + size]
            if spec["chunked"]:
                piece = b"%x\r\n" % size + piece + b"\r\n"
            self.sock.sendall(piece)
            sent += size
            if spec["drip_bytes"] and spec["drip_interval_ms"] and sent < limit:
                time.sleep(spec["drip_interval_ms"] / 1000.0)
        if spec["reset_after"] is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
            raise Closed()
        if spec["close_after"] is not None:
            raise Closed()
        if spec["stall_after"] is not None:
            while True:
                time.sleep(3600)
        if spec["chunked"] and spec["endless_trailers"]:
            self.sock.sendall(b"0\r\n")
            trailers = b"".join(b"X-Trailer-%d: %s\r\n" % (i, b"t" * 40) for i in range(1000))
            while True:
                self.sock.sendall(trailers)
        if spec["chunked"]:
            self.sock.sendall(b"0\r\n\r\n")

    def serve(self):
        while True:
            head, body, headers = self.read_request()
            index = self.state.next_request()
            self.record(index, (head, body))
            self.answer(self.state.response_for(index))
            if headers.get(b"connection", b"").lower() == b"close":
                raise Closed()


def handle(sock, state, tls):
    number = state.next_connection()
    try:
        if tls is not None:
            sock.settimeout(10)
            sock = tls.wrap_socket(sock, server_side=True)
            sock.settimeout(None)
        Connection(sock, state, number).serve()
    except (Closed, OSError, ValueError):  # ssl.SSLError is an OSError
        pass
    finally:
        serving.close(sock)


def main():
    parser = serving.argument_parser(__doc__.splitlines()[0])
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--status-line")
    parser.add_argument("--header", action="append")
    parser.add_argument("--filler-headers", type=int, default=0)
    parser.add_argument("--body", default="")
    parser.add_argument("--body-size", type=int)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--drip-bytes", type=int, default=0)
    parser.add_argument("--drip-interval-ms", type=int, default=0)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--drop", action="store_true")
    parser.add_argument("--close-after", type=int)
    parser.add_argument("--reset-after", type=int)
    parser.add_argument("--stall-after", type=int)
    parser.add_argument("--chunked", action="store_true")
    parser.add_argument("--endless-trailers", action="store_true")
    parser.add_argument("--redirect", type=int, default=0)
    parser.add_argument("--redirect-to", default="/redirected")
    parser.add_argument("--redirect-count", type=int, default=1)
    parser.add_argument("--script")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    tls = None
    if args.tls_cert:
        import ssl  # only here: the module costs more to load than the rest of the start
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    state = State(args)
    serving.serve(args, lambda sock: handle(sock, state, tls), state.control)


if __name__ == "__main__":
    main()
