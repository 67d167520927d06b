#!/usr/bin/env python3
"""Runs two logreport binaries through the same cases and compares them.

For each case both binaries run with the same log, arguments and
environment against fresh loopback peers (tests/support/test_server.py,
plain or TLS, and test_proxy.py); what the server received (every request,
byte for byte) and what each run printed on stdout and stderr are compared
after event IDs, times, ports, build revisions, lengths and the source
directory are blanked. Prints one line per case, and a unified diff for
each case that differs.

    unshare --net sh -c 'ip link set lo up && exec python3 scripts/compare-runs.py OLD NEW [OLD_SOURCE NEW_SOURCE]'

OLD_SOURCE and NEW_SOURCE are the source trees the binaries were built from
(the empty log's frame names its file there); default: blanked as "<src>".
Exit status 0 when every case matches, 1 otherwise.
"""

import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(ROOT, "tests", "support")


EXEC = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
def table(items):
    array = (ctypes.c_char_p * (len(items) + 1))()
    array[:-1] = [item.encode() for item in items]
    return array
libc.execve(sys.argv[1].encode(), table(sys.argv[1:3]), table(sys.argv[3:]))
sys.exit(127)
"""


class Peer:
    """A test server or proxy, stopped by its process id."""

    def __init__(self, script, args, record):
        os.makedirs(record, exist_ok=True)
        self.record = record
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, script), "--record", record, "--exit-on-stdin-eof",
             "--max-lifetime", "60"] + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        self.process.kill()
        self.process.wait()

    def requests(self):
        names = sorted(os.listdir(self.record))
        return [open(os.path.join(self.record, name), "rb").read() for name in names]


def blank(text, source):
    text = text.decode("utf-8", "replace") if isinstance(text, bytes) else text
    if source:
        text = text.replace(source, "<src>")
    rules = [
        (r"[0-9a-f]{40}", "<revision>"),
        (r"[0-9a-f]{32}", "<id>"),
        (r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", "<time>"),
        (r"(127\.0\.0\.1|localhost|inbox\.test|\[::1\]):\d+", r"\1:<port>"),
        (r"local=127\.0\.0\.1:\d+", "local=127.0.0.1:<port>"),
        (r"\(idle [^)]*\)", "(idle <t>)"),
        # A time's fraction has as many digits as it needs, so the lengths
        # follow the times and are blanked with them.
        (r"Content-Length: \d+", "Content-Length: <n>"),
        (r'"length":\d+', '"length":<n>'),
        (r'"lineno":\d+', '"lineno":<n>'),
        (r'"(pre_context|context_line|post_context)":(\[[^\]]*\]|"(\\.|[^"\\])*")', r'"\1":<source>'),
        (r"/tmp/logreport-compare-[^/\s\"]+", "<tmp>"),
    ]
    for pattern, replacement in rules:
        text = re.sub(pattern, replacement, text)
    return text


def make_certificate(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return key, cert


def cases(work, key, cert):
    plain_log = os.path.join(work, "app.log")
    with open(plain_log, "w") as out:
        out.write("2024-03-05 14:07:09 INFO started <a&b>\r\nsecond line \"quoted\"\n")
    empty_log = os.path.join(work, "empty.log")
    open(empty_log, "w").close()
    dump = "LOGREPORT_DEBUG=httpdump=1,httptrace=1"
    tls = ["--tls-cert", cert, "--tls-key", key]
    # name, log, server args (None: none), dsn ("{port}"), extra env, proxy
    return [
        ("plain", plain_log, [], "http://pub@127.0.0.1:{port}/1", [], False),
        ("empty log", empty_log, [], "http://pub@127.0.0.1:{port}/1", [], False),
        ("debug dump and trace", plain_log, [], "http://pub:s3cret@127.0.0.1:{port}/1", [dump], False),
        ("debug dump, 500 answer", plain_log, ["--status", "500", "--body", "no"],
         "http://pub:s3cret@localhost:{port}/a/1", [dump], False),
        ("release variables", plain_log, [], "http://pub@127.0.0.1:{port}/1",
         ["SENTRY_RELEASE=", "GITHUB_SHA= gh sha ", "SENTRY_ENVIRONMENT=staging"], False),
        ("release variable repeated", plain_log, [], "http://pub@127.0.0.1:{port}/1",
         ["SENTRY_RELEASE=second", "SENTRY_ENVIRONMENT=one", "SENTRY_ENVIRONMENT=two"], False),
        ("tags", plain_log, [], "http://pub@127.0.0.1:{port}/1",
         ["SENTRY_TAGS_team=core", "SENTRY_TAGS_=x", "SENTRY_TAGS_a=b=c", "SENTRY_TAGS_team=later",
          "sentry_tags_no=1"], False),
        ("http proxy", plain_log, [], "http://pub@inbox.test:{port}/1",
         ["HTTP_PROXY=http://agent:pw@127.0.0.1:{proxy}", dump], True),
        ("proxy skipped by NO_PROXY", plain_log, [], "http://pub@localhost:{port}/1",
         ["HTTP_PROXY=http://127.0.0.1:9", "no_proxy=localhost", dump], False),
        ("CGI with HTTP_PROXY", plain_log, [], "http://pub@127.0.0.1:{port}/1",
         ["HTTP_PROXY=http://127.0.0.1:9", "REQUEST_METHOD=GET", dump], False),
        ("SSL_CERT_FILE trusted", plain_log, tls, "https://pub@127.0.0.1:{port}/1",
         ["SSL_CERT_FILE=" + cert, dump], False),
        ("SSL_CERT_FILE elsewhere", plain_log, tls, "https://pub@127.0.0.1:{port}/1",
         ["SSL_CERT_FILE=/nonexistent/ca.pem", dump], False),
        ("tool-chain root over the source", empty_log, [], "http://pub@127.0.0.1:{port}/1",
         ["LOGREPORT_TOOLCHAIN_ROOT=/"], False),
        ("no DSN", plain_log, None, "", [], False),
        ("invalid DSN", plain_log, None, "ftp://pub:s3cret@127.0.0.1/1", [], False),
        ("missing file", os.path.join(work, "missing.log"), None, "", [], False),
    ]


def run_case(binary, source, case, work, index, label):
    name, log, server_args, dsn, extra, with_proxy = case
    record = os.path.join(work, "%02d-%s" % (index, label))
    server = Peer("test_server.py", server_args, os.path.join(record, "server")) if server_args is not None else None
    proxy = Peer("test_proxy.py", [], os.path.join(record, "proxy")) if with_proxy else None
    try:
        values = {"{port}": str(server.port if server else 9), "{proxy}": str(proxy.port if proxy else 9)}

        def fill(text):
            for key, value in values.items():
                text = text.replace(key, value)
            return text

        env = ["PATH=/usr/bin:/bin", "TZ=UTC", "SENTRY_RELEASE=compare"] + [fill(e) for e in extra]
        if dsn:
            env.append("SENTRY_DSN=" + fill(dsn))
        # Exactly this table, repeated names included, in this order: execve
        # straight from the C library, as env(1) and os.execve would merge them.
        result = subprocess.run([sys.executable, "-c", EXEC, binary, log] + env, capture_output=True, timeout=30,
                                cwd=work, env={})
        requests = server.requests() if server else []
        proxied = proxy.requests() if proxy else []
    finally:
        if server:
            server.stop()
        if proxy:
            proxy.stop()
    parts = ["status %d" % result.returncode, "--- stdout", blank(result.stdout, source), "--- stderr",
             blank(result.stderr, source)]
    for number, request in enumerate(requests):
        parts += ["--- request %d" % number, blank(request, source)]
    for number, request in enumerate(proxied):
        parts += ["--- proxied %d" % number, blank(request, source)]
    return "\n".join(parts).splitlines(keepends=True)


def main():
    if len(sys.argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    old_source, new_source = (sys.argv[3], sys.argv[4]) if len(sys.argv) == 5 else (None, None)
    work = tempfile.mkdtemp(prefix="logreport-compare-")
    differing = 0
    try:
        key, cert = make_certificate(work)
        for index, case in enumerate(cases(work, key, cert)):
            a = run_case(old, old_source, case, work, index, "old")
            b = run_case(new, new_source, case, work, index, "new")
            if a == b:
                print("same     %s" % case[0])
            else:
                differing += 1
                print("DIFFERS  %s" % case[0])
                sys.stdout.writelines(difflib.unified_diff(a, b, "old", "new"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d case(s) differ" % differing)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
