#!/usr/bin/env python3
"""A local inbox for logreport: receives envelopes on loopback and prints a
readable summary of every event, so a run can be watched without a Sentry
account.

    python3 scripts/inbox.py [PORT] [--save DIR]   # PORT 0 or none: any free port
    SENTRY_DSN=http://public@127.0.0.1:PORT/1 build/command/logreport app.log

With --save, each event's JSON is also written as it came, to DIR/EVENT_ID.json,
for a script to check.

Accepts POST /api/<project>/envelope/ and answers 200 with {"id": ...}.
"""

import argparse
import gzip
import http.server
import json
import os
import re
import zlib

ENVELOPE_PATH = re.compile(r"^/api/([^/]+)/envelope/$")
MESSAGE_LINES = 5


def parse_envelope(body):
    """Returns (header, [(item_header, payload)]) of an envelope."""
    header_line, _, rest = body.partition(b"\n")
    header = json.loads(header_line)
    items = []
    while rest:
        item_line, _, rest = rest.partition(b"\n")
        if not item_line.strip():
            continue
        item = json.loads(item_line)
        if "length" in item:
            length = int(item["length"])
            payload, rest = rest[:length], rest[length:]
            if rest.startswith(b"\n"):
                rest = rest[1:]
        else:
            payload, _, rest = rest.partition(b"\n")
        items.append((item, payload))
    return header, items


def summarise_event(project, payload):
    event = json.loads(payload)
    lines = [
        f"event {event.get('event_id', '?')} for project {project}",
        f"  level:       {event.get('level', '')}",
        f"  size:        {len(payload)} bytes",
    ]
    message = event.get("message")
    if isinstance(message, dict):
        message = message.get("formatted") or message.get("message")
    if message:
        text_lines = message.splitlines()
        lines.append(f"  message:     {len(message.encode())} bytes, {len(text_lines)} lines")
        lines += [f"    | {line}" for line in text_lines[:MESSAGE_LINES]]
        if len(text_lines) > MESSAGE_LINES:
            lines.append(f"    | ... {len(text_lines) - MESSAGE_LINES} more")
    exceptions = event.get("exception") or []
    if isinstance(exceptions, dict):
        exceptions = exceptions.get("values") or []
    for exception in exceptions:
        lines.append(f"  exception:   {exception.get('type', '')}: {exception.get('value', '')}")
        frames = (exception.get("stacktrace") or {}).get("frames") or []
        for frame in reversed(frames):
            lines.append(f"    at {frame.get('function', '?')} "
                         f"({frame.get('filename') or frame.get('abs_path', '?')}:{frame.get('lineno', '?')})")
    tags = event.get("tags") or {}
    lines.append("  tags:        " + (", ".join(f"{k}={v}" for k, v in sorted(tags.items())) or "none"))
    lines.append(f"  release:     {event.get('release') or '(none)'}")
    lines.append(f"  environment: {event.get('environment') or '(none)'}")
    return event.get("event_id"), "\n".join(lines)


class Inbox(http.server.BaseHTTPRequestHandler):
    server_version = "logreport-inbox"

    def do_POST(self):
        match = ENVELOPE_PATH.match(self.path.split("?", 1)[0])
        if not match:
            self.answer(404, {"detail": "not an envelope endpoint"})
            return
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        encoding = (self.headers.get("Content-Encoding") or "").lower()
        try:
            if encoding == "gzip":
                body = gzip.decompress(body)
            elif encoding == "deflate":
                body = zlib.decompress(body)
            header, items = parse_envelope(body)
        except (ValueError, OSError, zlib.error) as error:
            print(f"rejected a malformed envelope: {error}", flush=True)
            self.answer(400, {"detail": "malformed envelope"})
            return
        event_id = header.get("event_id")
        for item, payload in items:
            if item.get("type") == "event":
                try:
                    event_id, summary = summarise_event(match.group(1), payload)
                except ValueError as error:
                    summary = f"an event item that is not JSON: {error}"
                if self.server.save_dir and re.fullmatch(r"[0-9a-f]{32}", str(event_id)):
                    with open(os.path.join(self.server.save_dir, f"{event_id}.json"), "wb") as saved:
                        saved.write(payload)
                print(summary, flush=True)
            else:
                print(f"item of type {item.get('type')}: {len(payload)} bytes", flush=True)
        self.answer(200, {"id": event_id})

    def answer(self, status, document):
        data = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        pass  # the summaries are the log


def main():
    parser = argparse.ArgumentParser(description="A local inbox for logreport's events.")
    parser.add_argument("port", nargs="?", type=int, default=0)
    parser.add_argument("--save", metavar="DIR", help="also write each event's JSON to DIR/EVENT_ID.json")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Inbox)
    server.save_dir = args.save
    print(f"inbox listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
