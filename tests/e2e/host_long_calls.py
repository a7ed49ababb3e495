#!/usr/bin/env python3
"""Many calls at once that each last a while, as practices sending long files would.

usage: host_long_calls.py HOST PORT CALLS SECONDS [CA]
Each call sends its lone CR, then a frame every half second for SECONDS, then EOT. With CA the
calls are TLS, the receiver's certificate checked against CA for the name localhost. The last line
printed is `complete N cut M subjects S`: calls that got every ACK and saw the receiver close only
after their EOT, calls that lost the receiver before, and the subjects of the certificates met.
"""
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_service_peer import ACK, EOT, frame  # noqa: E402  (the frames as the program makes them)

PACE = 0.5


def one_call(number, host, port, seconds, ca, outcomes, subjects, lock):
    ok = False
    try:
        s = socket.create_connection((host, port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ca:
            s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="localhost")
            subject = dict(x[0] for x in s.getpeercert()["subject"]).get("organizationName", "")
            with lock:
                subjects.add(subject)
        s.sendall(b"\r")
        until = time.monotonic() + seconds
        line = 0
        ok = True
        while time.monotonic() < until:
            s.sendall(frame("LONG CALL %03d LINE %04d" % (number, line)))
            if s.recv(1) != bytes([ACK]):
                ok = False
                break
            line += 1
            time.sleep(PACE)
        if ok:
            s.sendall(bytes([EOT]))
            s.recv(1)
        s.close()
    except (OSError, ssl.SSLError):
        ok = False
    with lock:
        outcomes.append(ok)


def main():
    host, port, calls, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    ca = sys.argv[5] if len(sys.argv) > 5 else None
    outcomes, subjects, lock = [], set(), threading.Lock()
    threads = [threading.Thread(target=one_call, args=(n, host, port, seconds, ca, outcomes, subjects, lock)) for n in range(calls)]
    for t in threads:
        t.start()
        time.sleep(0.01)   # a practice's dial, not a flood
    for t in threads:
        t.join()
    print("complete %d cut %d subjects %s" % (outcomes.count(True), outcomes.count(False), ",".join(sorted(subjects)) or "-"))


if __name__ == "__main__":
    main()
