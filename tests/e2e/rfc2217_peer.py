#!/usr/bin/python3
"""The far end for the end-to-end tests: a modem and the carrier's host behind a network serial
port. pyserial's server side (serial.rfc2217.PortManager) speaks RFC 2217; this file only models
the port it drives, the modem on it and the host behind the modem, and logs what it sees as JSON
lines: settings, DTR/RTS/break, modem commands, the lone CR, frames with their LRC check, EOT.

The host answers each frame ANSWER_DELAY after its CR, later than the program's drain window."""
import argparse
import json
import os
import select
import socket
import time

import serial.rfc2217 as rfc2217

FRAME_BYTES = 112
FRAME_DATA = 110
ACK, NAK, EOT, CR = 6, 21, 4, 13
ANSWER_DELAY = 0.25
SIGNAL_DELAY = 0.02
CARRIER_DELAY = 1.0
HANG_UP_DELAY = 0.1
POLL_S = 0.005


def lrc_of(data):
    v = 0
    for b in data:
        v = (v ^ b) & 0x7F
    return v + 33 if v < 33 else v


class Log:
    def __init__(self, path):
        self.out = open(path, "w")
        self.start = time.monotonic()

    def __call__(self, event, **fields):
        fields["event"] = event
        fields["t"] = round(time.monotonic() - self.start, 4)
        self.out.write(json.dumps(fields) + "\n")
        self.out.flush()


class Port:
    """What PortManager takes for a serial port: settings and lines, every change logged."""

    def __init__(self, log, modem):
        self._log, self._modem = log, modem
        self._values = {"baudrate": 9600, "bytesize": 8, "parity": "N", "stopbits": 1,
                        "xonxoff": False, "rtscts": False, "break_condition": False,
                        "dtr": False, "rts": False}

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name in ("cts", "dsr", "cd", "ri"):
            return getattr(self._modem, name)
        return self._values[name]

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        self._values[name] = value
        self._log(name, value=value)
        self._modem.line_changed(name, value)

    def reset_input_buffer(self):
        pass

    def reset_output_buffer(self):
        pass


class Modem:
    """A Hayes modem: commands until a dial, then a call to the host; DSR follows DTR, CTS RTS."""

    def __init__(self, log, script, answers):
        self.log, self.script, self.answers_call = log, script, answers
        self.cts = self.dsr = self.cd = self.ri = False
        self.dtr = self.rts = False
        self.timers = []                # (due, action)
        self.out = bytearray()          # towards the program
        self.command = bytearray()
        self.in_call = False
        self.host = None

    def later(self, delay, action):
        self.timers.append((time.monotonic() + delay, action))

    def run_due(self):
        now = time.monotonic()
        due = [t for t in self.timers if t[0] <= now]
        self.timers = [t for t in self.timers if t[0] > now]
        for _, action in sorted(due, key=lambda t: t[0]):
            action()

    def set_line(self, name, value):
        if getattr(self, name) != value:
            setattr(self, name, value)
            self.log(name, value=value)

    def line_changed(self, name, value):
        if name == "dtr":
            self.dtr = value
            self.later(SIGNAL_DELAY, lambda: self.set_line("dsr", self.dtr))
            if not value and self.in_call:
                self.later(HANG_UP_DELAY, self.hang_up)
        elif name == "rts":
            self.rts = value
            self.later(SIGNAL_DELAY, lambda: self.set_line("cts", self.rts))

    def hang_up(self):
        if self.in_call:
            self.in_call = False
            self.host = None
            self.set_line("cd", False)
            self.log("hang_up")

    def connect(self):
        if not self.dtr:
            return
        self.in_call = True
        self.host = Host(self.log, self.script, self.send, self.later)
        self.set_line("cd", True)

    def send(self, data):
        self.out += data

    def byte(self, b):
        if self.in_call:
            self.host.byte(b)
            return
        if b != CR:
            self.command.append(b)
            return
        text = self.command.decode("latin-1")
        self.command.clear()
        self.log("command", text=text)
        upper = text.upper()
        if upper.startswith("ATDT"):
            self.log("dial", number=text[4:])
            if self.answers_call:
                self.later(CARRIER_DELAY, self.connect)
        elif upper.startswith("ATH"):
            self.hang_up()


class Host:
    """The carrier's host: a lone CR, then 112-byte frames answered by script, ACK by default."""

    def __init__(self, log, script, send, later):
        self.log, self.script, self.send, self.later = log, script, send, later
        self.frame = bytearray()
        self.started = False
        self.record = 1                 # the record the next frame should carry
        self.sendings = 0               # of the current record so far

    def byte(self, b):
        if not self.started:
            if b == CR:
                self.started = True
                self.log("lone_cr")
            else:
                self.log("stray", byte=b)
            return
        if not self.frame and b == EOT:
            self.log("eot")
            return
        self.frame.append(b)
        if len(self.frame) == FRAME_BYTES:
            self.judge(bytes(self.frame))
            self.frame.clear()

    def judge(self, frame):
        lrc_ok = frame[FRAME_DATA] == lrc_of(frame[:FRAME_DATA]) and frame[-1] == CR
        self.sendings += 1
        planned = self.script.get(self.record, [])
        answer = planned[self.sendings - 1] if self.sendings <= len(planned) else (ACK if lrc_ok else NAK)
        self.log("frame", record=self.record, sending=self.sendings, lrc=frame[FRAME_DATA], lrc_ok=lrc_ok,
                 answer=answer, text=frame[:FRAME_DATA].decode("latin-1").rstrip())
        if answer == ACK:
            self.record += 1
            self.sendings = 0
        self.later(ANSWER_DELAY, lambda: self.send(bytes([answer])))


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def parse_script(text):
    """"2:NAK,NAK;4:0x3F" -> {2: [NAK, NAK], 4: [0x3F]}: answers to the first sendings of a record."""
    names = {"ACK": ACK, "NAK": NAK}
    script = {}
    for part in filter(None, (text or "").split(";")):
        record, answers = part.split(":")
        script[int(record)] = [names.get(a) if a in names else int(a, 0) for a in answers.split(",")]
    return script


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", default="")
    parser.add_argument("--no-answer", action="store_true", help="the dialled number never answers")
    args = parser.parse_args()

    log = Log(args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)

    sock, _ = listener.accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    log("connected")
    modem = Modem(log, parse_script(args.script), not args.no_answer)
    port = Port(log, modem)
    manager = rfc2217.PortManager(port, Connection(sock))
    while True:
        readable, _, _ = select.select([sock], [], [], POLL_S)
        if readable:
            data = sock.recv(4096)
            if not data:
                log("closed")
                break
            for b in manager.filter(data):
                modem.byte(b[0] if isinstance(b, (bytes, bytearray)) else b)
        modem.run_due()
        manager.check_modem_lines()
        if modem.out:
            sock.sendall(b"".join(manager.escape(bytes(modem.out))))
            modem.out.clear()


if __name__ == "__main__":
    main()
