"""What the loopback test servers (test_server.py, test_proxy.py) share.

The options of their lifetime and records (--record DIR,
--exit-on-stdin-eof, --max-lifetime S), the listening socket on an ephemeral
port of 127.0.0.1 whose number is the first line of stdout, the control
lines a test writes to stdin, record files that are complete whenever they
exist, and closing a connection's sockets.
"""

import argparse
import os
import socket
import sys
import threading


def argument_parser(description):
    """An argument parser that already knows the shared options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--record")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--max-lifetime", type=float, default=600)
    return parser


def write_record(directory, name, *parts):
    """Writes the parts, one after the other, to directory/name through a
    temporary name, so that a record that exists is complete. Without a
    directory, nothing."""
    if not directory:
        return
    temporary = os.path.join(directory, "." + name + ".tmp")
    with open(temporary, "wb") as out:
        for part in parts:
            out.write(part)
    os.rename(temporary, os.path.join(directory, name))


def close(*socks):
    """Closes each socket given that is not None, ignoring the errors of
    one the peer has already reset."""
    for sock in socks:
        if sock is None:
            continue
        try:
            sock.close()
        except OSError:
            pass


def _read_control(exit_at_eof, control):
    for line in sys.stdin.buffer:
        control(line.strip().decode("latin-1"))
    if exit_at_eof:
        os._exit(0)


def serve(args, handle, control=lambda line: None):
    """Prints the port (and keeps it as args.port), then runs handle(sock) on a thread of its own for
    every connection, until --max-lifetime ends or, with
    --exit-on-stdin-eof, stdin closes (the parent is gone). Each line of
    stdin is handed to control(line), without its line end."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    args.port = listener.getsockname()[1]
    print(args.port, flush=True)

    # Not from a terminal, unless asked: a server put in the background of an
    # interactive shell would be stopped for reading it.
    if sys.stdin is not None and (args.exit_on_stdin_eof or not sys.stdin.isatty()):
        threading.Thread(target=_read_control, args=(args.exit_on_stdin_eof, control), daemon=True).start()
    timer = threading.Timer(args.max_lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handle, args=(sock,), daemon=True).start()
