#!/usr/bin/env python3
"""Runs a command in a new pseudo-terminal, as a person at a terminal would: everything the terminal
shows is copied to standard output, and the password in E2E_PASSWORD is typed at each sudo prompt (once
the file E2E_TYPE_AFTER exists, when that is set: a person slow to type).
Ends with the command's exit code (128 + the signal for a killed command, 124 after ten minutes)."""
import os
import pty
import select
import signal
import sys
import time

PROMPT = b"password for "


def main(argv):
    password = os.environ.pop("E2E_PASSWORD", "").encode()
    type_after = os.environ.pop("E2E_TYPE_AFTER", "")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    seen = b""
    answered = 0
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal closed with the command's end
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        seen += data
        # sudo turns echo off and flushes pending input before it reads: type only once it asked.
        while password and seen.count(PROMPT) > answered:
            time.sleep(0.2)
            for _ in range(600):
                if not type_after or os.path.exists(type_after):
                    break
                time.sleep(0.1)
            os.write(fd, password + b"\n")
            answered += 1
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return 124
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
