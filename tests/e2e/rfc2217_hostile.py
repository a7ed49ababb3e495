#!/usr/bin/python3
"""A hostile network serial port server for the end-to-end tests, in the standard library alone.
It agrees to COM-PORT-OPTION and shows DSR and CTS, raises DCD when it sees the dial, and then
misbehaves as MODE says:

  flood      sends bytes without pause from the dial on, as fast as the socket takes them
  options    asks for an option without end from the start and never reads a byte
  stall      reads everything and never answers a frame
  malformed  answers the first two frames with ACK after broken and overlong subnegotiations,
             and hides the third frame's ACK inside a subnegotiation that never ends
  close      closes the connection in the middle of the first frame

Whatever the mode, DTR off drops DCD, so that the run's hang-up is quick. It writes its port to
--port-file, and to --log one JSON line an ACK it sent as data."""
import argparse
import json
import os
import select
import socket
import time

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
COM_PORT = 44
NOTIFY_MODEMSTATE = 107
SET_CONTROL, DTR_OFF = 5, 9
CTS, DSR, DCD = 0x10, 0x20, 0x80
ACK, CR = 6, 13
FRAME_BYTES = 112


def modem_state(bits):
    return bytes([IAC, SB, COM_PORT, NOTIFY_MODEMSTATE, bits, IAC, SE])


def send_whole(conn, data):
    """All of data on the non-blocking socket, waiting while the program's side is full (after a
    flood, say); false once the connection is gone."""
    while data:
        try:
            data = data[conn.send(data):]
        except BlockingIOError:
            select.select([], [conn], [], 0.05)
        except OSError:
            return False
    return True


class Stream:
    """Data bytes out of the telnet stream, commands dropped."""

    def __init__(self):
        self.state, self.data, self.sub, self.dtr_off = "data", bytearray(), bytearray(), False

    def feed(self, chunk):
        for b in chunk:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    self.data.append(b)
            elif self.state == "iac":
                self.state = {SB: "sb", IAC: "data"}.get(b, "verb" if b >= WILL else "data")
                if b == IAC:
                    self.data.append(IAC)
            elif self.state == "verb":
                self.state = "data"
            elif self.state == "sb":
                self.state = "sb_iac" if b == IAC else "sb"
                if b != IAC:
                    self.sub.append(b)
            elif self.state == "sb_iac":
                self.state = "data" if b == SE else "sb"
                if b == SE:
                    self.dtr_off = self.dtr_off or bytes(self.sub) == bytes([COM_PORT, SET_CONTROL, DTR_OFF])
                    self.sub = bytearray()


def serve(conn, mode, log):
    conn.setblocking(False)
    stream = Stream()
    greeting = bytes([IAC, DO, COM_PORT, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3])
    if not send_whole(conn, greeting + modem_state(CTS | DSR)):
        return
    if mode == "options":
        request = bytes([IAC, DO, 1]) * 4096
        end = time.time() + 120
        while time.time() < end:
            try:
                conn.send(request)
            except BlockingIOError:
                select.select([], [conn], [], 0.05)
            except OSError:
                return
    dialled, frames_seen, sent_ack, flood = False, 0, 0, bytes(range(256)) * 256
    while True:
        readable, _, _ = select.select([conn], [], [], 0 if mode == "flood" and dialled else 0.05)
        if readable:
            try:
                chunk = conn.recv(4096)
            except BlockingIOError:
                chunk = b"x"
            except OSError:
                return
            if not chunk:
                return
            stream.feed(chunk)
        dial_at = stream.data.find(b"ATDT")
        if not dialled and dial_at >= 0 and CR in stream.data[dial_at:]:
            dialled = True
            time.sleep(0.5)
            if not send_whole(conn, modem_state(CTS | DSR | DCD)):
                return
            del stream.data[:]
            continue
        if not dialled:
            continue
        if stream.dtr_off:   # the hang-up, at least, is taken as a modem would
            if not send_whole(conn, modem_state(CTS | DSR)):
                return
            stream.dtr_off, dialled = False, False
            continue
        if mode == "flood":
            try:
                conn.send(flood)
            except BlockingIOError:
                pass
            except OSError:
                return
            continue
        data = stream.data
        if data[:1] == b"\r":      # the lone CR before the frames
            del data[:1]
        if mode == "close" and len(data) >= 50:
            conn.close()
            return
        while len(data) >= FRAME_BYTES:
            del data[:FRAME_BYTES]
            frames_seen += 1
            if mode == "stall":
                continue
            time.sleep(0.25)
            junk = bytes([IAC, SB, COM_PORT, NOTIFY_MODEMSTATE]) + bytes(range(0, 250)) + bytes([IAC, SE])
            junk += bytes([IAC, SB, IAC, SE, IAC, NOP, IAC, 249, IAC, SB, COM_PORT, IAC, IAC, IAC, SE])
            if frames_seen <= 2:
                if not send_whole(conn, junk + bytes([ACK])):
                    return
                sent_ack += 1
                log.write(json.dumps({"ack": frames_seen}) + "\n")
                log.flush()
            else:
                if not send_whole(conn, bytes([IAC, SB, COM_PORT, NOTIFY_MODEMSTATE, ACK, ACK])):   # no SE, ever
                    return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["flood", "options", "stall", "malformed", "close"])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.mode == "options":   # a reader that takes nothing: small buffers fill at once
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    listener.settimeout(120)
    conn, _ = listener.accept()
    with open(args.log, "w") as log:
        serve(conn, args.mode, log)
    time.sleep(1)


if __name__ == "__main__":
    main()
