#!/usr/bin/env python3
"""Runs many copies of the real program at once, each in a pseudo-terminal of its own (80 x 25)
and in its own directory, answers the key prompt that ends each run, and prints one line a run:
DIR STATUS. Every run has a time limit; a run that does not end in it is killed (status -9).

Usage: program_swarm.py SECONDS PROGRAM DIR... -- PROGRAM-OPTIONS..."""
import fcntl
import os
import pty
import selectors
import signal
import struct
import sys
import termios
import time

PROMPT = b"resume"  # "Press any key to resume ...": the run's last screen


def start(program, directory, options):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.environ.update({"TERM": "xterm-256color", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
        err = os.open("stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(err, 2)
        os.execv(program, [program] + options)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    os.kill(pid, signal.SIGWINCH)
    return pid, fd


def main():
    seconds = float(sys.argv[1])
    program = sys.argv[2]
    split = sys.argv.index("--")
    directories, options = sys.argv[3:split], sys.argv[split + 1 :]
    selector = selectors.DefaultSelector()
    runs = {}
    for d in directories:
        pid, fd = start(program, d, options)
        runs[fd] = {"dir": d, "pid": pid, "tail": b"", "keyed": False, "status": None}
        selector.register(fd, selectors.EVENT_READ)
    deadline = time.monotonic() + seconds
    open_fds = set(runs)
    while open_fds and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.5):
            run = runs[key.fd]
            try:
                data = os.read(key.fd, 65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fd)
                open_fds.discard(key.fd)
                continue
            run["tail"] = (run["tail"] + data)[-4096:]
            if not run["keyed"] and PROMPT in run["tail"]:
                os.write(key.fd, b"x")
                run["keyed"] = True
    for fd, run in runs.items():
        if fd in open_fds:
            os.kill(run["pid"], signal.SIGKILL)
        _, status = os.waitpid(run["pid"], 0)
        run["status"] = os.waitstatus_to_exitcode(status)
        os.close(fd)
        print(run["dir"], run["status"])


if __name__ == "__main__":
    main()
