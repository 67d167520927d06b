#!/usr/bin/env python3
"""Runs a command in a new user namespace in which the uids and gids 0-65535
are those of the caller's own namespace, one to one, with a new mount
namespace owned by it and, with --net, a new network namespace too. The
caller must be root.

    python3 tests/harness/userns.py [--net] -- COMMAND [ARG...]

util-linux's unshare maps a range like this only through newuidmap, which
wants /etc/subuid entries; root may write the maps itself, and does here.
"""

import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MAPPING = "0 0 65536\n"


def main():
    args = sys.argv[1:]
    flags = CLONE_NEWUSER | CLONE_NEWNS
    if args[:1] == ["--net"]:
        flags |= CLONE_NEWNET
        args = args[1:]
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        sys.exit(__doc__.strip())
    libc = ctypes.CDLL(None, use_errno=True)
    unshared_r, unshared_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(unshared_r)
        os.close(mapped_w)
        if libc.unshare(flags) != 0:
            print(f"userns.py: unshare: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
            os._exit(1)
        os.write(unshared_w, b"u")
        if os.read(mapped_r, 1) != b"m":
            os._exit(1)  # the parent could not map the ids and said why
        try:
            os.execvp(args[0], args)
        except OSError as error:
            print(f"userns.py: {args[0]}: {error.strerror}", file=sys.stderr)
            os._exit(127)
    os.close(unshared_w)
    os.close(mapped_r)
    if os.read(unshared_r, 1) == b"u":
        try:
            # The child's own uid and gid, 0, are in the range: it is root in
            # the namespace from here on.
            for name in ("uid_map", "gid_map"):
                with open(f"/proc/{child}/{name}", "w") as mapping:
                    mapping.write(MAPPING)
            os.write(mapped_w, b"m")
        except OSError as error:
            print(f"userns.py: mapping the ids: {error.strerror}", file=sys.stderr)
    os.close(mapped_w)
    _, status = os.waitpid(child, 0)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
