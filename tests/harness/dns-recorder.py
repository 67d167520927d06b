#!/usr/bin/python3
"""A DNS server on 127.0.0.1:53 (UDP and TCP) that answers every query with
REFUSED and records who asked: one line per query in LOG,

    TIME NAME TYPE asked by TEST (pid PID: COMMAND)

where TEST is the ctest name of the GoogleTest process the asker runs in or
under (EXECUTABLE.FILTER, from its --gtest_filter= argument), or "-" when
no such process is found. The asker is found from the query's source
address in /proc/net/udp or /proc/net/tcp, while it still waits for the
answer.

    dns-recorder.py --log LOG --ready FILE

FILE is created once both sockets listen. Runs until killed.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

TYPES = {1: "A", 28: "AAAA", 5: "CNAME", 12: "PTR", 15: "MX", 16: "TXT", 33: "SRV", 65: "HTTPS"}


def question(message):
    """The query's name and type, and the end of its question section."""
    labels, at = [], 12
    while at < len(message):
        size = message[at]
        at += 1
        if size == 0 or size & 0xC0:
            at += 1 if size & 0xC0 else 0
            break
        labels.append(message[at:at + size].decode("ascii", "replace"))
        at += size
    qtype = struct.unpack("!H", message[at:at + 2])[0] if at + 2 <= len(message) else 0
    return ".".join(labels) + ".", TYPES.get(qtype, str(qtype)), min(at + 4, len(message))


def refused(message):
    """The answer to `message`: its ID and question, REFUSED."""
    if len(message) < 12:
        return b""
    _, _, end = question(message)
    flags = struct.unpack("!H", message[2:4])[0]
    flags = 0x8000 | (flags & 0x7900) | 5  # response, the opcode and RD kept, REFUSED
    return message[:2] + struct.pack("!HHHHH", flags, 1, 0, 0, 0) + message[12:end]


def socket_inode(table, port):
    """The inode of the socket bound to 127.0.0.1:port in /proc/net/TABLE
    (for tcp: the one connected to port 53)."""
    wanted = "0100007F:%04X" % port
    try:
        with open("/proc/net/" + table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[1] == wanted and (table == "udp" or fields[2].endswith(":0035")):
                    return fields[9]
    except (OSError, StopIteration):
        pass
    return None


def owner(inode):
    """The process id that holds the socket, or None."""
    link = "socket:[%s]" % inode
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == link:
                    return int(pid)
        except OSError:
            continue
    return None


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def asker(table, port):
    """What the log says of the process that sent from `port`."""
    inode = socket_inode(table, port)
    pid = owner(inode) if inode else None
    if pid is None:
        return "- (the socket is gone)"
    command = command_line(pid)
    test = "-"
    walk = pid
    while walk > 1:
        args = command_line(walk)
        filters = [a for a in args if a.startswith("--gtest_filter=")]
        if args and filters:
            test = os.path.basename(args[0]) + "." + filters[0][len("--gtest_filter="):]
            break
        walk = parent(walk)
    return "%s (pid %d: %s)" % (test, pid, " ".join(command)[:200])


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.path = path

    def write(self, message, who):
        name, qtype, _ = question(message) if len(message) >= 12 else ("?", "?", 0)
        line = "%s %s %s asked by %s\n" % (time.strftime("%H:%M:%S"), name, qtype, who)
        with self.lock, open(self.path, "a") as out:
            out.write(line)


def serve_udp(sock, log):
    while True:
        message, (_, port) = sock.recvfrom(65536)
        log.write(message, asker("udp", port))
        answer = refused(message)
        if answer:
            sock.sendto(answer, ("127.0.0.1", port))


def serve_tcp_connection(conn, port, log):
    with conn:
        conn.settimeout(5)
        try:
            who = asker("tcp", port)
            size = struct.unpack("!H", conn.recv(2, socket.MSG_WAITALL))[0]
            message = conn.recv(size, socket.MSG_WAITALL)
            log.write(message, who)
            answer = refused(message)
            conn.sendall(struct.pack("!H", len(answer)) + answer)
        except (OSError, struct.error):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    log = Log(args.log)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(16)
    threading.Thread(target=serve_udp, args=(udp, log), daemon=True).start()
    open(args.ready, "w").close()
    while True:
        conn, (_, port) = tcp.accept()
        threading.Thread(target=serve_tcp_connection, args=(conn, port, log), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
