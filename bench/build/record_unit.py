#!/usr/bin/env python3
"""Compiler launcher that runs one compile and notes what it cost.

Runs its arguments as a command and appends one line to the file named by QV_BUILD_RECORD:
the object file (the argument after -o), the wall seconds, and the user and system CPU
seconds of the compile and everything it started. The compile's exit status is passed on.
Without QV_BUILD_RECORD it only runs the command. measure.py sets it up.
"""
import os
import sys
import time


def main(argv):
    if not argv:
        print("usage: record_unit.py COMPILER ARGS...", file=sys.stderr)
        return 2
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            print(f"record_unit.py: cannot run {argv[0]}: {e}", file=sys.stderr)
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    record = os.environ.get("QV_BUILD_RECORD")
    if record:
        output = argv[argv.index("-o") + 1] if "-o" in argv[:-1] else "?"
        line = f"{output}\t{wall:.3f}\t{usage.ru_utime:.3f}\t{usage.ru_stime:.3f}\n"
        fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())  # one short O_APPEND write: lines never interleave
        finally:
            os.close(fd)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
