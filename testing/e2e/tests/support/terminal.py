"""Runs a command as a user runs it in a terminal: on a pseudo-terminal of its own, in the
foreground, with everything it prints copied to a file (line ends as a file has them). SIGTERM to this helper presses Ctrl+C
on that terminal (the terminal driver interrupts the foreground job, as a keyboard would); the
helper then waits for the command and exits with its status.

usage: terminal.py OUTPUT COMMAND [ARGUMENT...]
"""
import os
import pty
import select
import signal
import sys


def main(output, command):
    pid, master = pty.fork()
    if pid == 0:
        # A job started in the background of a script has Ctrl+C ignored; a terminal's has not.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)
        os.execvp(command[0], command)
    pressed = []

    def press_ctrl_c(_signum, _frame):
        pressed.append(True)

    signal.signal(signal.SIGTERM, press_ctrl_c)
    with open(output, "ab", buffering=0) as out:
        while True:
            if pressed:
                pressed.clear()
                os.write(master, b"\x03")
            try:
                ready, _, _ = select.select([master], [], [], 0.2)
            except InterruptedError:
                continue
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal closed: the command has ended
                    break
                if not data:
                    break
                out.write(data.replace(b"\r", b""))  # the terminal's line ends, as a file has them
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
