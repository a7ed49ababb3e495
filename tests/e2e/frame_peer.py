#!/usr/bin/python3
"""tests/e2e/frame_peer.py — a carrier's host for the network modem's tests: it takes one call
over TCP or TLS on 127.0.0.1, ignores the bytes up to the program's lone CR, answers each frame
(110 data bytes, LRC, CR) with ACK or NAK after an answer delay, and ends at EOT or when the
caller goes. It writes each acknowledged frame's data as a line, and a log of what it saw.
"""
import argparse
import json
import socket
import ssl
import sys
import time

ACK, NAK, EOT, CR = 6, 21, 4, 13
FRAME_DATA = 110


def lrc_of(data):
    v = 0
    for b in data:
        v = (v ^ b) & 0x7F
    return v + 33 if v < 33 else v


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--frames", help="acknowledged frames' data, one a line")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--answer-delay", type=float, default=0.2)
    p.add_argument("--close-after", type=int, default=-1, help="close after this many frame bytes")
    p.add_argument("--calls", type=int, default=1, help="calls to take before ending")
    p.add_argument("--timeout", type=float, default=120.0)
    args = p.parse_args()

    log = open(args.log, "w")

    def note(**event):
        event["t"] = round(time.monotonic(), 4)
        log.write(json.dumps(event) + "\n")
        log.flush()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(args.timeout)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)

    frames_out = open(args.frames, "wb") if args.frames else None
    for _ in range(args.calls):
        try:
            raw, peer = listener.accept()
        except socket.timeout:
            note(event="no call")
            return 1
        raw.settimeout(args.timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = raw
        if context is not None:
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as e:
                note(event="handshake failed", reason=str(e))
                raw.close()
                continue
            note(event="tls", version=conn.version())
        note(event="call", peer=peer[0])
        take_call(conn, args, note, frames_out)
        try:
            conn.close()
        except OSError:
            pass
    return 0


def take_call(conn, args, note, frames_out):
    started = False
    frame = bytearray()
    taken = 0
    while True:
        try:
            chunk = conn.recv(4096)
        except (ssl.SSLError, OSError) as e:
            note(event="lost", reason=str(e))
            return
        if not chunk:
            note(event="closed")
            return
        for b in chunk:
            if not started:
                started = b == CR
                if started:
                    note(event="lone CR")
                continue
            if not frame and b == EOT:
                note(event="EOT")
                return
            frame.append(b)
            taken += 1
            if args.close_after >= 0 and taken >= args.close_after:
                note(event="closing mid-frame", bytes=taken)
                if hasattr(conn, "unwrap"):
                    conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                return
            if b != CR:
                continue
            time.sleep(args.answer_delay)
            good = len(frame) == FRAME_DATA + 2 and frame[FRAME_DATA] == lrc_of(frame[:FRAME_DATA])
            if good and frames_out is not None:
                frames_out.write(bytes(frame[:FRAME_DATA]) + b"\n")
                frames_out.flush()
            note(event="frame", length=len(frame), good=good)
            conn.sendall(bytes([ACK if good else NAK]))
            frame = bytearray()


if __name__ == "__main__":
    sys.exit(main())
