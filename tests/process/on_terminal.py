#!/usr/bin/python3
"""Runs a command with its standard output, and its standard input unless --stdin-null is given,
on a new pseudo-terminal, and its standard error on a pipe. Prints one JSON object:
    {"terminal": "...", "stderr": "...", "exit_code": N}
The terminal's output translation (LF to CR LF) is off, so lines read as the program wrote them.
"""

import json
import os
import select
import subprocess
import sys
import termios


def main():
    args = sys.argv[1:]
    stdin_null = bool(args) and args[0] == "--stdin-null"
    if stdin_null:
        args = args[1:]

    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, attrs)

    child = subprocess.Popen(args, stdin=subprocess.DEVNULL if stdin_null else slave,
                             stdout=slave, stderr=subprocess.PIPE, start_new_session=True)
    os.close(slave)

    terminal, error = b"", b""
    open_fds = {master, child.stderr.fileno()}
    while open_fds:
        ready, _, _ = select.select(list(open_fds), [], [], 60)
        if not ready:
            child.kill()
            break
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the terminal's last user closed it
                chunk = b""
            if not chunk:
                open_fds.discard(fd)
            elif fd == master:
                terminal += chunk
            else:
                error += chunk
    code = child.wait()
    print(json.dumps({"terminal": terminal.decode("utf-8", "replace"),
                      "stderr": error.decode("utf-8", "replace"), "exit_code": code}))


if __name__ == "__main__":
    main()
