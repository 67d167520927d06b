#!/usr/bin/env python3
"""Writes a deterministic synthetic log of an exact size.

    make_log.py VARIANT SIZE PATH

VARIANT is "mixed" (time stamps and levels, about 2% UTF-8 lines, some
quotes and "<>&", tab-indented traces, a few CRLF lines), "ascii" (nothing
that needs escaping but the line feeds) or "escape" (dense quotes,
backslashes, control bytes and "<>&", half the lines ending in CRLF) or
"utf8" (nine lines in ten of multi-byte text in several scripts, time
stamps and a few quotes around them).
The same arguments always give the same bytes.
"""
import random
import sys

WORDS = ("request handled user session cache miss retry upstream worker queue "
         "payload commit flush index shard replica timeout connection pool "
         "latency backend service scheduler job").split()
UTF8 = ["Grüße aus Köln", "naïve café", "日本語のログ", "Ошибка соединения", "emoji 🚀 ok", "ñandú"]
LEVELS = ["INFO", "DEBUG", "WARN", "ERROR", "TRACE"]


def mixed_line(rng, n):
    ts = "2026-12-%02dT%02d:%02d:%02d.%03dZ" % (1 + n % 28, n % 24, n % 60, (n * 7) % 60, n % 1000)
    level = LEVELS[rng.randrange(len(LEVELS))]
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 14)))
    r = rng.random()
    if r < 0.02:
        words += " " + rng.choice(UTF8)
    elif r < 0.05:
        words += ' "quoted <tag> & more"'
    elif r < 0.10:
        return "\tat com.example.%s.%s(%s.java:%d)\n" % (rng.choice(WORDS), rng.choice(WORDS),
                                                        rng.choice(WORDS).capitalize(), rng.randrange(1, 900))
    end = "\r\n" if r > 0.99 else "\n"
    return "%s %-5s [%s] %s%s" % (ts, level, rng.choice(WORDS), words, end)


def ascii_line(rng, n):
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 14)))
    return "%08d %s %s: %s\n" % (n, LEVELS[n % len(LEVELS)], rng.choice(WORDS), words)


def escape_line(rng, n):
    parts = []
    for _ in range(rng.randrange(6, 20)):
        parts.append(rng.choice(['"q"', "\\", "\x01", "\x1b[31m", "<a>", "&amp;", "\t", rng.choice(WORDS)]))
    return "".join(parts) + ("\r\n" if n % 2 else "\n")


UTF8_WORDS = ("Grüße", "Köln", "naïve", "café", "crème", "brûlée", "日本語", "ログ", "エラー", "接続",
              "Ошибка", "соединения", "сервер", "запрос", "Ελληνικά", "σφάλμα", "عربى", "שגיאה",
              "ñandú", "€", "→", "🚀", "✓", "—")


def utf8_line(rng, n):
    ts = "2026-12-%02dT%02d:%02d:%02d.%03dZ" % (1 + n % 28, n % 24, n % 60, (n * 7) % 60, n % 1000)
    level = LEVELS[rng.randrange(len(LEVELS))]
    if rng.random() < 0.1:
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 14)))
    else:
        words = " ".join(rng.choice(UTF8_WORDS) for _ in range(rng.randrange(6, 20)))
        if rng.random() < 0.05:
            words += ' "%s"' % rng.choice(UTF8_WORDS)
    return "%s %-5s %s\n" % (ts, level, words)


def main():
    variant, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    make = {"mixed": mixed_line, "ascii": ascii_line, "escape": escape_line, "utf8": utf8_line}[variant]
    rng = random.Random(20261220)
    # A pool of a few MiB, repeated: generating every line of a GiB in
    # Python would take minutes.
    pool, pool_size, n = [], 0, 0
    while pool_size < min(size, 4 << 20):
        line = make(rng, n).encode("utf-8")
        pool.append(line)
        pool_size += len(line)
        n += 1
    block = b"".join(pool)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            chunk = block[:left]
            if len(chunk) < len(block):
                # End on whole characters: cut at the last line feed and pad
                # the tail with ASCII, so the file is valid UTF-8 throughout.
                cut = chunk.rfind(b"\n") + 1
                chunk = chunk[:cut] + b"x" * (len(chunk) - cut)
            out.write(chunk)
            left -= len(chunk)


if __name__ == "__main__":
    main()
