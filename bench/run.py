#!/usr/bin/env python3
"""Whole-run benchmark: logreport against curl and cat on the same files.

    run.py --binary build/command/logreport [--sizes 1K,1M,100M,1G]
           [--variants mixed,ascii,escape,utf8] [--rounds N] [--data DIR]
           [--compare OTHER_BINARY]

For each size and variant it writes a deterministic log, starts the loopback
sink, checks once that logreport delivered a correct envelope, then runs
logreport, curl and cat in alternating rounds (for the escape-heavy logs
also curl sending the very body logreport sent, as the sink saved it). It
prints medians, the
per-round ratios logreport/curl and logreport/cat, and logreport's peak RSS
less that of a 1 KiB run (the program itself) divided by the file size, one
line per file. For the mixed logs of 100 MiB and more it then runs once
with LOGREPORT_DEBUG=httpdump=1 and prints that run's time and RSS ratio.
When the 1 KiB mixed log is among them, it then times an empty log (whose
run records, symbolises and reads the source of a stack) against that 1 KiB
run. A summary line ends it. With --compare, another build of logreport
(an older tree, say) runs in the same rounds, and a line per file gives its
median time and the median per-round ratio other/logreport.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {"1K": 1 << 10, "1M": 1 << 20, "100M": 100 << 20, "1G": 1 << 30}
# A small run is a few milliseconds: many rounds keep its median steady on a busy machine.
ROUNDS = {"1K": 41, "1M": 21, "100M": 5, "1G": 3}
EMPTY_ROUNDS = 41


MEASURE = None


def timed(argv, env=None):
    """Runs argv with output discarded; returns (seconds, peak RSS bytes, status)."""
    out = subprocess.run([MEASURE] + argv, env=env, capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def normalise(data):
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((l[:-1] if l.endswith(b"\r") else l) + b"\n" for l in lines)


def check_envelope(body_path, log_path):
    with open(body_path, "rb") as f:
        body = f.read()
    first = body.index(b"\n")
    second = body.index(b"\n", first + 1)
    header, item = json.loads(body[:first]), json.loads(body[first + 1:second])
    document = body[second + 1:-1]
    problems = []
    if list(header) != ["event_id", "sent_at", "dsn", "sdk"]:
        problems.append("envelope header keys %s" % list(header))
    if item.get("type") != "event" or item.get("length") != len(document):
        problems.append("item header %s for a document of %d bytes" % (item, len(document)))
    if not body.endswith(b"}\n") or b"\n" in document:
        problems.append("framing")
    if len(document) <= 512 << 20:  # decoding a GiB document needs ~10x memory
        with open(log_path, "rb") as f:
            expected = normalise(f.read()).decode("utf-8")
        if json.loads(document).get("message") != expected:
            problems.append("message differs from the log text")
    return problems


def check_empty_log_envelope(body_path):
    """The document of an empty log: one exception whose stack is main alone, with its source lines."""
    with open(body_path, "rb") as f:
        document = json.loads(f.read().split(b"\n")[2])
    exceptions = document.get("exception", [])
    frames = exceptions[0].get("stacktrace", {}).get("frames", []) if len(exceptions) == 1 else []
    if len(frames) != 1 or frames[0].get("function") != "main" or not frames[0].get("context_line"):
        return ["expected one exception with the one frame main and its source line, got %s" % exceptions]
    return []


def compare_empty_log(args, env, check_env, saved, small_log, rounds):
    """Times the empty-log run (stack capture, symbolisation, source lines) against the 1 KiB run."""
    empty = os.path.join(args.data, "empty.log")
    open(empty, "wb").close()
    timed([args.binary, empty], check_env)
    problems = check_empty_log_envelope(saved)
    os.unlink(saved)
    if problems:
        print("empty: NOT DELIVERED CORRECTLY: %s" % "; ".join(problems))
        return None
    times = {"empty": [], "1K": []}
    for _ in range(rounds):
        times["empty"].append(timed([args.binary, empty], env)[0])
        times["1K"].append(timed([args.binary, small_log], env)[0])
    ratio = statistics.median(a / b for a, b in zip(times["empty"], times["1K"]))
    print("empty   (stack)  %9.4fs against 1K mixed %9.4fs: %5.2fx the 1 KiB run" % (
        statistics.median(times["empty"]), statistics.median(times["1K"]), ratio), flush=True)
    return ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--sizes", default="1K,1M,100M,1G")
    ap.add_argument("--variants", default="mixed,ascii,escape,utf8")
    ap.add_argument("--rounds", type=int, default=0)
    ap.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "logreport-bench"))
    ap.add_argument("--sink", required=True)
    ap.add_argument("--measure", required=True)
    ap.add_argument("--compare", help="another logreport binary, timed in the same rounds")
    args = ap.parse_args()
    global MEASURE
    MEASURE = args.measure
    os.makedirs(args.data, exist_ok=True)

    saved = os.path.join(args.data, "last-body")
    checker = subprocess.Popen([args.sink, "--save", saved], stdout=subprocess.PIPE, text=True)
    sink = subprocess.Popen([args.sink], stdout=subprocess.PIPE, text=True)
    try:
        check_port, port = int(checker.stdout.readline()), int(sink.stdout.readline())
        blast = subprocess.run([args.sink, "--blast", str(port), str(1 << 30)], capture_output=True, text=True)
        print("receiver: " + blast.stdout.strip())
        small_log = os.path.join(args.data, "mixed-1K.log")
        if not os.path.exists(small_log) or os.path.getsize(small_log) != SIZES["1K"]:
            subprocess.run([sys.executable, os.path.join(HERE, "make_log.py"), "mixed", str(SIZES["1K"]), small_log],
                           check=True)
        base_env = dict(os.environ, SENTRY_DSN="http://public@127.0.0.1:%d/1" % port)
        base_rss = statistics.median(timed([args.binary, small_log], base_env)[1] for _ in range(5))
        print("peak RSS of a 1 KiB run, taken off below: %.1f MB" % (base_rss / 1e6))
        print("%-5s %-7s %10s %10s %10s %9s %9s %9s" % ("size", "variant", "logreport", "curl", "cat",
                                                        "lr/curl", "lr/cat", "rss/size"))
        dumped = []
        undelivered = []
        summary = []
        for size_name in args.sizes.split(","):
            size = SIZES[size_name]
            for variant in args.variants.split(","):
                log = os.path.join(args.data, "%s-%s.log" % (variant, size_name))
                if not os.path.exists(log) or os.path.getsize(log) != size:
                    subprocess.run([sys.executable, os.path.join(HERE, "make_log.py"), variant, str(size), log],
                                   check=True)
                env = dict(os.environ, SENTRY_DSN="http://public@127.0.0.1:%d/1" % check_port)
                timed([args.binary, log], env)
                problems = check_envelope(saved, log)
                # Escaping makes the body larger than the log: curl also sends
                # the very body logreport sent, as the sink saved it.
                body = os.path.join(args.data, "%s-%s.body" % (variant, size_name)) if variant == "escape" else None
                if body:
                    os.replace(saved, body)
                else:
                    os.unlink(saved)
                if problems:
                    # Still timed (its peak RSS says something), but the run fails.
                    print("%s %s: NOT DELIVERED CORRECTLY: %s" % (size_name, variant, "; ".join(problems)), flush=True)
                    undelivered.append("%s %s" % (size_name, variant))
                env["SENTRY_DSN"] = "http://public@127.0.0.1:%d/1" % port
                url = "http://127.0.0.1:%d/api/1/envelope/" % port
                def curl_of(path):
                    return (["curl", "-s", "-o", "/dev/null", "-T", path, "-X", "POST", url] if size >= 1 << 30 else
                            ["curl", "-s", "-o", "/dev/null", "--data-binary", "@" + path, url])
                curl = curl_of(log)
                times = {"lr": [], "curl": [], "cat": [], "body": [], "other": []}
                rss = []
                for round_number in range(args.rounds or ROUNDS[size_name]):
                    # A run that follows another big one finds its memory
                    # freed just before, which on a VM costs less than
                    # memory handed back to the host: the two builds take
                    # turns going first.
                    if args.compare and round_number % 2 == 1:
                        times["other"].append(timed([args.compare, log], env)[0])
                    t, r, status = timed([args.binary, log], env)
                    if status != 0:
                        print("logreport exited %d" % status)
                        return 1
                    times["lr"].append(t)
                    rss.append(r)
                    times["curl"].append(timed(curl)[0])
                    times["cat"].append(timed(["cat", log])[0])
                    if body:
                        times["body"].append(timed(curl_of(body))[0])
                    if args.compare and round_number % 2 == 0:
                        times["other"].append(timed([args.compare, log], env)[0])
                med = {k: statistics.median(v) for k, v in times.items() if v}
                r_curl = statistics.median(a / b for a, b in zip(times["lr"], times["curl"]))
                r_cat = statistics.median(a / b for a, b in zip(times["lr"], times["cat"]))
                r_rss = (statistics.median(rss) - base_rss) / size
                if variant == "mixed" and size >= 100 << 20:
                    dumped.append((size_name, log, size, env))
                summary.append((size_name, variant, r_curl, r_rss))
                print("%-5s %-7s %9.4fs %9.4fs %9.4fs %8.2fx %8.1fx %8.2fx" % (
                    size_name, variant, med["lr"], med["curl"], med["cat"], r_curl, r_cat, r_rss), flush=True)
                if args.compare:
                    r_other = statistics.median(a / b for a, b in zip(times["other"], times["lr"]))
                    print("%-5s %-7s %s: %9.4fs, that/logreport %.2fx" % (
                        size_name, variant, os.path.basename(args.compare), med["other"], r_other), flush=True)
                if body:
                    r_body = statistics.median(a / b for a, b in zip(times["lr"], times["body"]))
                    print("%-5s %-7s curl sending logreport's body (%d bytes): %9.4fs, logreport/that %.2fx" % (
                        size_name, variant, os.path.getsize(body), med["body"], r_body), flush=True)
                    os.unlink(body)
        for size_name, log, size, env in dumped:
            t, r, status = timed([args.binary, log], dict(env, LOGREPORT_DEBUG="httpdump=1"))
            print("%-5s mixed   httpdump=1: %9.4fs, exit %d, rss/size %.2fx" % (size_name, t, status, (r - base_rss) / size),
                  flush=True)
        empty_ratio = None
        if os.path.exists(small_log) and os.path.getsize(small_log) == SIZES["1K"]:
            env = dict(os.environ, SENTRY_DSN="http://public@127.0.0.1:%d/1" % port)
            check_env = dict(os.environ, SENTRY_DSN="http://public@127.0.0.1:%d/1" % check_port)
            empty_ratio = compare_empty_log(args, env, check_env, saved, small_log, args.rounds or EMPTY_ROUNDS)
            if empty_ratio is None:
                return 1
        if undelivered:
            print("NOT DELIVERED CORRECTLY: %s" % ", ".join(undelivered))
        worst = max(summary, key=lambda s: s[2])
        print("summary: %d files delivered correctly; worst logreport/curl %.2fx (%s %s); "
              "peak RSS/size at 100M+ mixed %s; empty log %s the 1 KiB run" % (
                  len(summary), worst[2], worst[0], worst[1],
                  ", ".join("%.2fx" % s[3] for s in summary if s[1] == "mixed" and SIZES[s[0]] >= 100 << 20) or "n/a",
                  "%.2fx" % empty_ratio if empty_ratio is not None else "n/a (needs the 1K mixed log)"))
        return 1 if undelivered else 0
    finally:
        for p in (checker, sink):
            p.kill()
            p.wait()


if __name__ == "__main__":
    sys.exit(main())
