#!/usr/bin/env python3
"""Out-of-memory torture test: every allocation of a run fails once.

For each of three inputs (a 3-line log, an empty file, which takes the
stack-trace and source-line path, and a 2 MiB log) the program runs once
cleanly against a loopback test server under the fail_alloc shim, which
counts its allocations. Then it runs once for every N from 1 to that count
with exactly the N-th allocation failing, several runs at a time. Where a
count exceeds the bound (--bound), N is sampled evenly over the whole range
instead, and the summary says so.

Every run must end within the time limit and as a sound run does:
  before start  status 1, nothing on stdout, exactly one of the lines
                "Error opening file: open PATH: cannot allocate memory",
                "Error reading file: read PATH: cannot allocate memory",
                "Error initializing Sentry: out of memory" on stderr;
  after start   status 0, the ID line on stdout or "Failed to send message
                to Sentry." on stderr, then the flush success line on stdout
                or the flush failure line on stderr, and nothing else.
Any other status (an abort, a crash), output or a run that does not end is a
fault: the summary prints its N and, from a backtrace the shim wrote in that
same run, the place of the failed allocation.

    scripts/torture.py [--build build] [--bound 3000] [--jobs 6]
    scripts/torture.py --input empty --only 120,121   # a few runs, traced

Exit status 0 when every run was sound, 1 on a fault, 2 when it could not run.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ID_LINE = re.compile(r"Sent message to Sentry with event ID: [0-9a-f]{32}\n\Z")
FLUSHED = "Sentry buffer flushed successfully.\n"
NOT_SENT = "Failed to send message to Sentry.\n"
NOT_FLUSHED = "Failed to flush Sentry buffer within the expected time.\n"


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


def start_server(directory):
    """Starts the loopback test server; returns (process, port)."""
    port_file = os.path.join(directory, "port")
    with open(port_file, "w") as out, open(os.path.join(directory, "server.err"), "w") as err:
        server = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests/support/test_server.py"),
             "--max-lifetime", "900"],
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


class Runner:
    def __init__(self, args, directory, port):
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

    def run(self, path, n, tag):
        """One run failing allocation n (0: none). Returns a result dict."""
        trace = os.path.join(self.directory, "trace-%s-%d" % (tag, n))
        count = os.path.join(self.directory, "count-%s-%d" % (tag, n))
        env = dict(self.env, FAIL_ALLOC_N=str(n), FAIL_ALLOC_TRACE=trace, FAIL_ALLOC_COUNT=count)
        started = time.monotonic()
        result = {"n": n, "path": path}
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
        return result


def read_and_remove(path, binary=False):
    try:
        with open(path, "rb") as data:
            content = data.read()
        os.unlink(path)
    except FileNotFoundError:
        return b"" if binary else ""
    return content if binary else content.decode(errors="replace")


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


def outcome(result):
    """A short name for the kind of sound run."""
    if result["status"] == 1:
        return "stopped before start: " + result["err"].split(":")[0]
    sent = ID_LINE.match(result["out"].partition("\n")[0] + "\n") is not None
    parts = ["ID line" if sent else "capture failed",
             "flushed" if FLUSHED in result["out"] else "flush failed"]
    return "after start: " + ", ".join(parts)


def resolve_trace(trace, binary):
    """The shim's backtrace with the program's own frames resolved to
    function, file and line."""
    lines = []
    for line in trace.splitlines():
        match = re.match(r"(.*)\((.*)\)\[(0x[0-9a-f]+)\]", line)
        if not match:
            lines.append(line)
            continue
        module, symbol = match.group(1), match.group(2)
        if os.path.basename(module) == os.path.basename(binary) and symbol.startswith("+"):
            address = int(symbol[1:], 16) - 1  # the call, not the return address
            resolved = subprocess.run(
                ["addr2line", "-f", "-C", "-i", "-p", "-e", binary, hex(address)],
                capture_output=True, text=True).stdout.strip()
            for piece in resolved.splitlines():
                piece = piece.replace(ROOT + "/", "").strip()
                # The library's own inlined layers say little about the site.
                if " at /usr/" not in piece:
                    lines.append("  " + shorten(piece))
        else:
            lines.append("  %s %s" % (os.path.basename(module), symbol))
    return lines


def shorten(frame):
    """A frame without template arguments and parameter lists."""
    previous = None
    while previous != frame:
        previous = frame
        frame = re.sub(r"<[^<>]*>", "", frame)
    return re.sub(r"\((?!inlined by\))[^()]*\)(?= at | const at |\Z)", "()", frame)


def site_of(lines):
    """The innermost frame in the project's own sources, or the first frame."""
    for line in lines[1:]:
        if re.search(r" at (command|report)/", line):
            return line.strip()
    return lines[1].strip() if len(lines) > 1 else "(no backtrace)"


def choose_numbers(count, bound):
    if count <= bound:
        return list(range(1, count + 1)), False
    step = (count - 1) / (bound - 1)
    return sorted({1 + round(i * step) for i in range(bound)}), True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--bound", type=int, default=3000,
                        help="most runs per input; above it N is sampled evenly")
    parser.add_argument("--jobs", type=int, default=0,
                        help="runs at a time (default: 3 per usable processor)")
    parser.add_argument("--timeout", type=float, default=10.0,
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

    began = time.monotonic()
    directory = tempfile.mkdtemp(prefix="logreport-torture-")
    server = None
    faults = []
    explained = []
    try:
        inputs = make_inputs(directory)
        server, port = start_server(directory)
        runner = Runner(args, directory, port)
        names = args.input or list(inputs)
        for name in names:
            path = inputs[name]
            clean = runner.run(path, 0, name)
            if clean["fault"] or clean["out"].count("\n") != 2:
                print("torture: the clean run of the %s input failed: status %s\n%s%s" % (
                    name, clean["status"], clean["out"], clean["err"]), file=sys.stderr)
                return 2
            count = clean["count"]
            if args.only:
                numbers, sampled = [int(n) for n in args.only.split(",")], False
            else:
                numbers, sampled = choose_numbers(count, args.bound)
            started = time.monotonic()
            outcomes = collections.Counter()
            slowest = 0.0
            with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
                for result in pool.map(lambda n: runner.run(path, n, name), numbers):
                    slowest = max(slowest, result["seconds"])
                    result["input"] = name
                    if result["fault"]:
                        faults.append(result)
                        outcomes["FAULT: " + result["fault"]] += 1
                    else:
                        outcomes[outcome(result)] += 1
                        if args.explain is not None and args.explain in outcome(result):
                            explained.append(result)
            how = ("N sampled evenly: %d of 1..%d (the bound is %d)" % (len(numbers), count, args.bound)
                   if sampled else "every N from 1 to %d" % count if not args.only else
                   "N = " + args.only)
            print("%s input: %d allocations in a clean run; %s; %.1f s, slowest run %.1f s" % (
                name, count, how, time.monotonic() - started, slowest))
            for kind, number in sorted(outcomes.items()):
                print("  %6d  %s" % (number, kind))
            sys.stdout.flush()
    finally:
        if server is not None:
            stop_server(server)
        shutil.rmtree(directory, ignore_errors=True)

    binary = os.path.join(args.build, "command/logreport")
    if explained:
        print("\n%d sound runs with an outcome of \"%s\", by allocation site:" % (
            len(explained), args.explain))
        print_sites(explained, binary, args.traces)
    if faults:
        print("\n%d faulty runs, by allocation site:" % len(faults))
        print_sites(faults, binary, args.traces)
    print("\ntorture: %s in %.0f s" % ("%d faults" % len(faults) if faults else "every run sound",
                                       time.monotonic() - began))
    return 1 if faults else 0


def print_sites(results, binary, traces):
    """Each distinct allocation site once, with its runs and a few backtraces."""
    by_site = collections.defaultdict(list)
    for result in results:
        lines = resolve_trace(result["trace"], binary) if result["trace"] else ["(no backtrace)"]
        result["lines"] = lines
        by_site[site_of(lines)].append(result)
    for site, group in by_site.items():
        print("\n* %s" % site)
        print("  runs: " + ", ".join("%s N=%d (%s)" % (r["input"], r["n"], r["fault"] or outcome(r))
                                     for r in group[:12])
              + (" and %d more" % (len(group) - 12) if len(group) > 12 else ""))
        for result in group[:traces]:
            print("  -- %s input, N=%d: status %s; stdout %r; stderr %r" % (
                result["input"], result["n"], result["status"], result["out"][-200:],
                result["err"][-300:]))
            for line in result["lines"]:
                print("    " + line)


if __name__ == "__main__":
    sys.exit(main())
