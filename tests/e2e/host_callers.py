#!/usr/bin/env python3
"""Callers for the receiver's tests, written for them: each sends its own numbered claims lines as
the program frames them, one frame at a time, and writes down every line whose ACK it received.
When the receiver goes away the caller dials again and goes on with the line it had not settled.

usage: host_callers.py HOST PORT CALLERS SECONDS ACK_FILE [NAME]
NAME (default CALLER) begins each line, so that callers run at once apart write apart lines.
"""
import socket
import sys
import threading
import time

ACK, NAK, EOT, CR = 6, 21, 4, 13


def frame(line):
    data = line.encode().ljust(110, b" ")
    v = 0
    for b in data:
        v = (b ^ v) & 0x7F
    return data + bytes([v + 33 if v < 33 else v, CR])


def caller(number, host, port, until, acks, lock, name):
    line = 0
    while time.monotonic() < until:
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(b"\r")
                while time.monotonic() < until:
                    text = "%s %03d LINE %06d" % (name, number, line)
                    s.sendall(frame(text))
                    answer = s.recv(1)
                    if not answer:
                        break
                    if answer[0] == ACK:
                        with lock:
                            acks.write(text + "\n")
                            acks.flush()
                        line += 1
                else:
                    s.sendall(bytes([EOT]))
                    s.recv(1)
        except OSError:
            time.sleep(0.05)   # the receiver is restarting: dial again


def main():
    host, port, callers, seconds, ack_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    name = sys.argv[6] if len(sys.argv) > 6 else "CALLER"
    until = time.monotonic() + seconds
    lock = threading.Lock()
    with open(ack_file, "w") as acks:
        threads = [threading.Thread(target=caller, args=(n, host, port, until, acks, lock, name)) for n in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


if __name__ == "__main__":
    main()
