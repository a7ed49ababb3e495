#!/usr/bin/env python3
"""A noisy line for the receiver's end-to-end test: takes one connection, passes its bytes to the
receiver and back, and flips a bit in the bytes at the given positions of each direction (counted
from 0), as noise on a phone line would. Writes the port it listens on to PORT_FILE.

usage: noisy_proxy.py PORT_FILE TARGET_PORT UP_POSITIONS DOWN_POSITIONS   (positions: 5,300,...)
"""
import os
import socket
import sys
import threading


def positions(text):
    return {int(p) for p in text.split(",") if p}


def pump(source, sink, noisy):
    at = 0
    try:
        while True:
            data = source.recv(4096)
            if not data:
                break
            data = bytearray(data)
            for i in range(len(data)):
                if at + i in noisy:
                    data[i] ^= 0x01
            at += len(data)
            sink.sendall(data)
    except OSError:
        pass
    for s in (sink, source):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    port_file, target, up, down = sys.argv[1], int(sys.argv[2]), positions(sys.argv[3]), positions(sys.argv[4])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)   # whole, or not there at all
    caller, _ = listener.accept()
    host = socket.create_connection(("127.0.0.1", target))
    for s in (caller, host):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    answers = threading.Thread(target=pump, args=(host, caller, down))
    answers.start()
    pump(caller, host, up)
    answers.join()


if __name__ == "__main__":
    main()
