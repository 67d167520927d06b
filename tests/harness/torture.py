#!/usr/bin/env python3
"""Out-of-memory torture test: every allocation of a run fails once.

For each of three inputs (a 3-line log, an empty file, which takes the
stack-trace and source-line path, and a 2 MiB log) the program runs once
cleanly against a loopback test server under the fail_alloc shim, which
counts its allocations. Then it runs once for every N from 1 to that count
with exactly the N-th allocation failing, several runs at a time; where a
count exceeds the bound (--bound), N is sampled evenly over the whole range
instead, and the summary says so. A second, sampled pass (--for-good-bound)
fails the N-th allocation and every later one: memory gone for good, from
the first allocation of main on.

Every run must end within the time limit and as a sound run does:
  before start  status 1, nothing on stdout, exactly one of the lines
                "Error opening file: open PATH: cannot allocate memory",
                "Error reading file: read PATH: cannot allocate memory",
                "Error initializing Sentry: out of memory" on stderr;
  after start   status 0, the ID line on stdout or "Failed to send message
                to Sentry." on stderr, then the flush success line on stdout
                or the flush failure line on stderr, and nothing else,
                within 4 s: the server answers at once, so a run that waits
                out the flush's five seconds has an exchange that stalled.
Any other status (an abort, a crash), output or a run that does not end is a
fault: the summary prints its N and, from a backtrace the shim wrote in that
same run, the place of the failed allocation.

The server records what it receives. A run that printed its ID and the
flush success line must have its event there, found by that ID, unless the
allocation that failed was libcurl's own: libcurl then ends the exchange in
its own terms (a name that did not resolve, a failed connection), which the
sender takes as it takes any failed exchange (the summary counts such runs
as a kind of their own). An event found there must carry the frames a sound run can send: an empty log's
exception has one frame, main (with or without its file and line), or no
stack trace at all; a message event has no exception. Other frames are a
fault too.

    tests/harness/torture.py [--build build] [--bound 8000] [--jobs 6]
    tests/harness/torture.py --input empty --only 120,121   # a few runs, traced
    tests/harness/torture.py --explain "flush failed"       # sites of sound outcomes

Exit status 0 when every run was sound, 1 on a fault, 2 when it could not run.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ID_LINE = re.compile(r"Sent message to Sentry with event ID: ([0-9a-f]{32})\n\Z")
FLUSHED = "Sentry buffer flushed successfully.\n"
NOT_SENT = "Failed to send message to Sentry.\n"
NOT_FLUSHED = "Failed to flush Sentry buffer within the expected time.\n"
# Seconds after which a run counts as stalled: the flush waits 5 s at most.
STALLED = 4.0


def make_inputs(directory):
    """The three logs: name -> path."""
    paths = {}
    paths["3-line"] = os.path.join(directory, "three.log")
    with open(paths["3-line"], "w") as out:
        out.write("first line\nsecond line\r\nthird line\n")
    paths["empty"] = os.path.join(directory, "empty.log")
    open(paths["empty"], "w").close()
    paths["2-MiB"] = os.path.join(directory, "big.log")
    with open(paths["2-MiB"], "w") as out:
        written, number = 0, 0
        while written < 2 << 20:
            line = "2026-01-01T00:00:%02d worker %d: request %s done\n" % (
                number % 60, number % 7, "x" * (number % 90))
            out.write(line)
            written += len(line)
            number += 1
    return paths


def start_server(directory, records):
    """Starts the loopback test server, recording into records; returns
    (process, port)."""
    port_file = os.path.join(directory, "port")
    with open(port_file, "w") as out, open(os.path.join(directory, "server.err"), "w") as err:
        server = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests/support/test_server.py"),
             "--max-lifetime", "900", "--record", records],
            stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(port_file) as text:
            port = text.readline().strip()
        if port:
            return server, int(port)
        if server.poll() is not None:
            break
        time.sleep(0.05)
    stop_server(server)
    raise RuntimeError("the test server did not start")


def stop_server(server):
    if server.poll() is None:
        os.kill(server.pid, signal.SIGTERM)
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(server.pid, signal.SIGKILL)
            server.wait()


class Events:
    """The events the server recorded, by event ID. A record is read and
    removed once; the server writes it before it answers, so the event of a
    run that saw its answer is there when the run has ended."""

    def __init__(self, records):
        self.records = records
        self.lock = threading.Lock()
        self.by_id = {}
        self.checked = 0

    def take(self, event_id):
        """The event document sent under event_id (parsed), or None."""
        with self.lock:
            if event_id not in self.by_id:
                for name in os.listdir(self.records):
                    if name.startswith("."):
                        continue  # still being written
                    path = os.path.join(self.records, name)
                    with open(path, "rb") as record:
                        raw = record.read()
                    os.unlink(path)
                    lines = raw.partition(b"\r\n\r\n")[2].split(b"\n")
                    try:
                        header, document = json.loads(lines[0]), json.loads(lines[2])
                    except (IndexError, ValueError):
                        continue  # judged by the run's own lines
                    self.by_id[header.get("event_id")] = document
            document = self.by_id.pop(event_id, None)
            self.checked += document is not None
            return document


def wrong_frames(document, empty_log):
    """None when the event carries what a sound run sends, else what is wrong."""
    exceptions = document.get("exception", [])
    if not empty_log:
        return "a message event with an exception" if exceptions else None
    if len(exceptions) != 1:
        return "%d exceptions" % len(exceptions)
    if "stacktrace" not in exceptions[0]:
        return None
    frames = exceptions[0]["stacktrace"].get("frames", [])
    if len(frames) == 1 and frames[0].get("function") == "main" and frames[0].get("module") == "main" \
            and frames[0].get("in_app") is True \
            and frames[0].get("abs_path", "/command/main.cc").endswith("/command/main.cc"):
        return None
    return "wrong frames: " + json.dumps(frames)[:300]


class Runner:
    def __init__(self, args, directory, port, events):
        self.events = events
        self.binary = os.path.join(args.build, "command/logreport")
        self.shim = os.path.join(args.build, "tests/fail_alloc.so")
        self.directory = directory
        self.timeout = args.timeout
        self.env = {
            "PATH": "/usr/bin:/bin",
            "TZ": "UTC",
            # A release of its own, so that no git child inherits the shim.
            "SENTRY_RELEASE": "torture",
            "SENTRY_DSN": "http://public:secret@127.0.0.1:%d/42" % port,
            "LD_PRELOAD": self.shim,
        }

    def run(self, path, n, tag, for_good=False):
        """One run failing allocation n (0: none), and every later one too
        when for_good. Returns a result dict."""
        tag = "%s-%s-%d" % (tag, "g" if for_good else "1", n)
        trace = os.path.join(self.directory, "trace-" + tag)
        count = os.path.join(self.directory, "count-" + tag)
        env = dict(self.env, FAIL_ALLOC_N=str(n), FAIL_ALLOC_TRACE=trace, FAIL_ALLOC_COUNT=count,
                   FAIL_ALLOC_ALL_LATER="1" if for_good else "0")
        started = time.monotonic()
        result = {"n": n, "path": path, "for_good": for_good}
        try:
            done = subprocess.run([self.binary, path], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=self.timeout)
            result.update(status=done.returncode,
                          out=done.stdout.decode(errors="replace"),
                          err=done.stderr.decode(errors="replace"))
        except subprocess.TimeoutExpired as expired:
            result.update(status=None,
                          out=(expired.stdout or b"").decode(errors="replace"),
                          err=(expired.stderr or b"").decode(errors="replace"))
        result["seconds"] = time.monotonic() - started
        result["trace"] = read_and_remove(trace)
        counted = read_and_remove(count, binary=True)
        result["count"] = int.from_bytes(counted[:8], "little") if counted else 0
        result["fault"] = judge(result)
        sent = ID_LINE.match(result["out"].partition("\n")[0] + "\n")
        if result["fault"] is None and sent:
            document = self.events.take(sent.group(1))
            if document is not None:
                result["fault"] = wrong_frames(document, os.path.getsize(path) == 0)
            elif FLUSHED in result["out"] and not failed_in_libcurl(result["trace"]):
                # The server records an event before it answers: a run that
                # saw its flush succeed has its event there. Unless libcurl's
                # own allocation failed: libcurl then ends the exchange in its
                # own terms (a name that did not resolve, a connection that
                # failed), and a failed exchange is dealt with. One that
                # says it ran out of memory is not, and neither is an event
                # that our own code lost for want of memory.
                result["fault"] = "flushed successfully, but its event is not at the server"
            elif FLUSHED in result["out"]:
                result["libcurl_failed"] = True
        return result


def read_and_remove(path, binary=False):
    try:
        with open(path, "rb") as data:
            content = data.read()
        os.unlink(path)
    except FileNotFoundError:
        return b"" if binary else ""
    return content if binary else content.decode(errors="replace")


LIBCURL_OBJECT = re.compile(r"/libcurl(-gnutls)?\.so[.0-9]*$")


def failed_in_libcurl(trace):
    """True when the failed allocation was libcurl's own (the shim's
    "caller:" is libcurl)."""
    first = trace.partition("\n")[0]
    return first.startswith("caller: ") and LIBCURL_OBJECT.search(first) is not None


def judge(result):
    """None for a sound run, else what was wrong with it."""
    status, out, err, path = result["status"], result["out"], result["err"], result["path"]
    if status is None:
        return "did not end within the time limit"
    if status < 0:
        return "killed by %s" % signal.Signals(-status).name
    if status == 1:
        allowed = ("Error opening file: open %s: cannot allocate memory\n" % path,
                   "Error reading file: read %s: cannot allocate memory\n" % path,
                   "Error initializing Sentry: out of memory\n")
        if out == "" and err in allowed:
            return None
        return "status 1 with unexpected lines"
    if status == 0 and result["seconds"] >= STALLED:
        # The server answers at once: a run that waits out the flush's budget
        # has an exchange that stalled instead of failing.
        return "waited out the flush's budget"
    if status == 0:
        # The capture's line, then the flush's: each on its stream.
        first, _, out_rest = out.partition("\n")
        if ID_LINE.match(first + "\n"):
            err_rest = err
        elif err.startswith(NOT_SENT):
            out_rest, err_rest = out, err[len(NOT_SENT):]
        else:
            return "status 0 without the ID line or the capture failure line"
        if (out_rest, err_rest) in ((FLUSHED, ""), ("", NOT_FLUSHED)):
            return None
        return "status 0 with unexpected lines"
    return "status %d" % status


OPENSSL_OBJECT = re.compile(r"/lib(crypto|ssl)\.so[.0-9]*$")
NAMED_FRAME = re.compile(r"lib(?:crypto|ssl)\.so[.0-9]*\(([A-Za-z_][A-Za-z0-9_]*)\+")
OPENSSL_WRAPPERS = ("CRYPTO_malloc", "CRYPTO_zalloc", "CRYPTO_realloc", "CRYPTO_clear_realloc",
                    "CRYPTO_strdup", "CRYPTO_strndup", "CRYPTO_memdup")


def openssl_startup_site(trace, signalled=False):
    """Where in OpenSSL the failed allocation was made, when OpenSSL made it
    itself (the shim's "caller:" is libcrypto or libssl) while it initialized
    (OPENSSL_init_crypto or OPENSSL_init_ssl on the stack), reached from
    curl_global_init; else None. Such a run fails in OpenSSL's own start-up,
    which does not survive a failed allocation everywhere: some hang, others
    abort or crash; an abort or a crash counts only when it is in OpenSSL
    too. Anything else is judged as our own: an allocation by our
    code or libcurl's, by OpenSSL after its start-up (a handshake), or by
    OpenSSL's start-up reached some other way."""
    failed, _, ended = trace.partition("abort here:")
    failed = failed.splitlines()
    if not failed or not failed[0].startswith("caller: ") or not OPENSSL_OBJECT.search(failed[0]):
        return None
    # An abort or a crash must be OpenSSL's too: its innermost frame outside
    # the shim and the C library is in libcrypto or libssl.
    # A run ended by a signal without that backtrace says nothing of where.
    ended = [line for line in ended.splitlines()
             if FRAME.match(line) and not re.search(r"/(fail_alloc|libc)\.so", line)]
    if (signalled and not ended) or (ended and not re.search(r"/lib(crypto|ssl)\.so", ended[0])):
        return None
    names = [match.group(1) for match in map(NAMED_FRAME.search, failed) if match]
    if not {"OPENSSL_init_crypto", "OPENSSL_init_ssl"} & set(names) \
            or not any("(curl_global_init+" in line for line in failed):
        return None
    return next((name for name in names if name not in OPENSSL_WRAPPERS), names[0])


def outcome(result):
    """A short name for the kind of sound run."""
    if result["status"] == 1:
        return "stopped before start: " + result["err"].split(":")[0]
    sent = ID_LINE.match(result["out"].partition("\n")[0] + "\n") is not None
    parts = ["ID line" if sent else "capture failed",
             "flushed" if FLUSHED in result["out"] else "flush failed"]
    if result.get("libcurl_failed"):
        parts.append("libcurl failed the exchange for want of memory, nothing delivered")
    return "after start: " + ", ".join(parts)


# glibc 2.38 and later put a space before the address.
FRAME = re.compile(r"(.*)\((.*)\) ?\[(0x[0-9a-f]+)\]")


def program_offset(line, binary):
    """The offset in the program of the call that a backtrace line names, or None."""
    match = FRAME.match(line)
    if match and os.path.basename(match.group(1)) == os.path.basename(binary) \
            and match.group(2).startswith("+"):
        return int(match.group(2)[1:], 16) - 1  # the call, not the return address
    return None


def resolve_offsets(offsets, binary):
    """Function, file and line (inlined levels too) of each offset, with one
    addr2line for all."""
    offsets = sorted(set(offsets))
    if not offsets:
        return {}
    output = subprocess.run(["addr2line", "-a", "-f", "-C", "-i", "-p", "-e", binary]
                            + [hex(offset) for offset in offsets],
                            capture_output=True, text=True).stdout
    resolved, current = {}, None
    for line in output.splitlines():
        head = re.match(r"0x([0-9a-f]+): (.*)", line)
        if head:
            current = int(head.group(1), 16)
            resolved[current] = [head.group(2)]
        elif current is not None:
            resolved[current].append(line)
    return resolved


def resolve_trace(trace, binary, resolved):
    """The shim's backtrace with the program's own frames resolved."""
    lines = []
    for line in trace.splitlines():
        if line.strip() == "[0x0]":
            continue
        offset = program_offset(line, binary)
        if offset is not None:
            for piece in resolved.get(offset, [line]):
                piece = piece.replace(ROOT + "/", "").strip()
                # The library's own inlined layers say little about the site.
                if " at /usr/" not in piece:
                    lines.append("  " + shorten(piece))
        elif FRAME.match(line):
            match = FRAME.match(line)
            lines.append("  %s %s" % (os.path.basename(match.group(1)), match.group(2)))
        else:
            lines.append(line)
    return lines


def shorten(frame):
    """A frame without template arguments and parameter lists."""
    previous = None
    while previous != frame:
        previous = frame
        frame = re.sub(r"<[^<>]*>", "", frame)
    return re.sub(r"\((?!inlined by\))[^()]*\)(?= at | const at |\Z)", "()", frame)


def site_of(lines):
    """The innermost frame in the project's own sources, or the first frame:
    of the abort when the run aborted, else of the failed allocation."""
    if "abort here:" in lines:
        lines = lines[lines.index("abort here:"):]
        throw = next((i for i, line in enumerate(lines) if "__cxa_throw" in line), None)
        if throw is not None and any("__libc_fatal" in line for line in lines):
            # The unwinder gave up in a C frame of the C library: the place is
            # our frame that called into it.
            crossed = next((i for i in range(throw, len(lines)) if "libc.so" in lines[i]), None)
            if crossed is not None:
                ours = [line for line in lines[throw:crossed] if re.search(r" at (command|report)/", line)]
                if ours:
                    return ours[-1].strip() + " (an exception through the C library)"
    for line in lines[1:]:
        if re.search(r" at (command|report)/", line):
            return line.strip()
    return lines[1].strip() if len(lines) > 1 else "(no backtrace)"


def first_in_main(runner, path, name):
    """The number of the first allocation made once main runs."""
    for n in range(1, 200):
        trace = runner.run(path, n, name)["trace"]
        if any(program_offset(line, runner.binary) is not None for line in trace.splitlines()):
            offsets = [program_offset(line, runner.binary) for line in trace.splitlines()]
            resolved = resolve_offsets([o for o in offsets if o is not None], runner.binary)
            # main's own call may be inlined into it: then main is a later line.
            if any(re.match(r"(\(inlined by\) )?main at ", piece.strip())
                   for pieces in resolved.values() for piece in pieces):
                return n
    raise RuntimeError("no allocation of the first 200 is made in main")


def choose_numbers(first, last, bound):
    """N from first to last, or `bound` of them spread evenly; and what was chosen."""
    if last - first + 1 <= bound:
        return list(range(first, last + 1)), "every N from %d to %d" % (first, last)
    step = (last - first) / (bound - 1)
    numbers = sorted({first + round(i * step) for i in range(bound)})
    return numbers, "N sampled evenly: %d of %d..%d (the bound is %d)" % (len(numbers), first, last, bound)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--bound", type=int, default=8000,
                        help="most runs per input; above it N is sampled evenly")
    parser.add_argument("--for-good-bound", type=int, default=300,
                        help="most runs per input with memory gone for good from N on")
    parser.add_argument("--jobs", type=int, default=0,
                        help="runs at a time (default: 3 per usable processor)")
    parser.add_argument("--timeout", type=float, default=8.0,
                        help="seconds a run may take (the flush alone may take 5)")
    parser.add_argument("--input", action="append", choices=["3-line", "empty", "2-MiB"])
    parser.add_argument("--only", help="comma-separated N to run instead of all")
    parser.add_argument("--traces", type=int, default=3,
                        help="full backtraces to print per distinct site")
    parser.add_argument("--explain", metavar="TEXT",
                        help="also print the sites of sound runs whose outcome contains TEXT")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for needed in ("command/logreport", "tests/fail_alloc.so"):
        if not os.path.exists(os.path.join(args.build, needed)):
            print("torture: %s/%s is missing (build the default build first)" % (args.build, needed),
                  file=sys.stderr)
            return 2
    jobs = args.jobs or 3 * len(os.sched_getaffinity(0))
    # A run that aborts is reported here; it leaves no core file behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    began = time.monotonic()
    directory = tempfile.mkdtemp(prefix="logreport-torture-")
    server = None
    faults = []
    outside = []
    explained = []
    checked = 0
    try:
        inputs = make_inputs(directory)
        records = os.path.join(directory, "records")
        os.mkdir(records)
        server, port = start_server(directory, records)
        runner = Runner(args, directory, port, Events(records))
        names = args.input or list(inputs)
        for name in names:
            path = inputs[name]
            clean = runner.run(path, 0, name)
            if clean["fault"] or clean["out"].count("\n") != 2:
                print("torture: the clean run of the %s input failed: status %s\n%s%s" % (
                    name, clean["status"], clean["out"], clean["err"]), file=sys.stderr)
                return 2
            count = clean["count"]
            # Memory gone for good before main leaves the C++ runtime without
            # its reserve for exceptions: not even std::bad_alloc can be
            # thrown then. That pass starts with the first allocation of main.
            in_main = first_in_main(runner, path, name)
            for for_good in (False, True):
                if args.only:
                    numbers = [int(n) for n in args.only.split(",") if int(n) >= in_main or not for_good]
                    how = "N = " + ",".join(map(str, numbers))
                elif not for_good:
                    numbers, how = choose_numbers(1, count, args.bound)
                else:
                    numbers, how = choose_numbers(in_main, count, args.for_good_bound)
                started = time.monotonic()
                outcomes = collections.Counter()
                slowest = 0.0
                with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
                    for result in pool.map(lambda n: runner.run(path, n, name, for_good), numbers):
                        slowest = max(slowest, result["seconds"])
                        result["input"] = name
                        signalled = result["status"] is not None and result["status"] < 0
                        result["openssl_site"] = result["fault"] and openssl_startup_site(
                            result["trace"], signalled)
                        if result["openssl_site"]:
                            outside.append(result)
                            outcomes["outside this tree, in OpenSSL's start-up: " + result["fault"]] += 1
                        elif result["fault"]:
                            faults.append(result)
                            outcomes["FAULT: " + result["fault"]] += 1
                        else:
                            outcomes[outcome(result)] += 1
                            if args.explain is not None and args.explain in outcome(result):
                                explained.append(result)
                print("%s input, %s: %d allocations in a clean run; %s; %.1f s, slowest run %.1f s" % (
                    name, "memory gone for good from the N-th allocation on" if for_good
                    else "only the N-th allocation fails", count, how,
                    time.monotonic() - started, slowest))
                for kind, number in sorted(outcomes.items()):
                    print("  %6d  %s" % (number, kind))
                sys.stdout.flush()
                if server.poll() is not None:
                    print("torture: the test server ended during the runs", file=sys.stderr)
                    return 2
        checked = runner.events.checked
    finally:
        if server is not None:
            stop_server(server)
        shutil.rmtree(directory, ignore_errors=True)

    binary = os.path.join(args.build, "command/logreport")
    if explained:
        print("\n%d sound runs with an outcome of \"%s\", by allocation site:" % (
            len(explained), args.explain))
        print_sites(explained, binary, args.traces)
    if outside:
        sites = collections.Counter(r["openssl_site"] for r in outside)
        print("\n%d runs fail inside OpenSSL's start-up, outside this tree: allocations libcrypto or libssl"
              " made while OpenSSL initializes (OPENSSL_init_crypto), reached from curl_global_init, at %s; runs: %s%s" % (
                  len(outside), ", ".join("%s (%d)" % site for site in sorted(sites.items())),
                  ", ".join("%s N=%d%s (%s)" % (r["input"], r["n"], "+" if r["for_good"] else "", r["fault"])
                            for r in outside[:12]),
                  " and %d more" % (len(outside) - 12) if len(outside) > 12 else ""))
    if faults:
        print("\n%d faulty runs, by allocation site:" % len(faults))
        print_sites(faults, binary, args.traces)
    print("\ntorture: %s (%d delivered events checked) in %.0f s" % (
        "%d faults" % len(faults) if faults else "every run sound", checked, time.monotonic() - began))
    return 1 if faults else 0


def print_sites(results, binary, traces):
    """Each distinct allocation site once, with its runs and a few backtraces."""
    resolved = resolve_offsets([program_offset(line, binary) for result in results
                                for line in result["trace"].splitlines()
                                if program_offset(line, binary) is not None], binary)
    by_site = collections.defaultdict(list)
    for result in results:
        lines = resolve_trace(result["trace"], binary, resolved) if result["trace"] else ["(no backtrace)"]
        result["lines"] = lines
        by_site[site_of(lines)].append(result)
    for site, group in by_site.items():
        print("\n* %s" % site)
        print("  runs: " + ", ".join("%s N=%d%s (%s)" % (r["input"], r["n"], "+" if r["for_good"] else "",
                                                     r["fault"] or outcome(r))
                                     for r in group[:12])
              + (" and %d more" % (len(group) - 12) if len(group) > 12 else ""))
        for result in group[:traces]:
            print("  -- %s input, N=%d%s: status %s; stdout %r; stderr %r" % (
                result["input"], result["n"], " and every later one" if result["for_good"] else "",
                result["status"], result["out"][-200:],
                result["err"][-300:]))
            for line in result["lines"]:
                print("    " + line)


if __name__ == "__main__":
    sys.exit(main())
