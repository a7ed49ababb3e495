#!/usr/bin/env python3
"""Follows a tmux pane and a zantcomm trace side by side, as fast as tmux answers, until the pane
shows a text. Prints one line a fact: how many captures showed the marker on the Send row, and
for every ACK the trace records, how many ms after it the pane showed the new ACK count.

Usage: screen_watch.py TMUX-SOCKET TRACE-FILE END-TEXT SECONDS
"""
import re
import subprocess
import sys
import time

socket, trace_path, end_text, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
STAMP = re.compile(r"^\s*(\d+\.\d+) ms\s+COM\d\s+(.*)$")
ACK_ROW = re.compile(r"Wait\s+(\d{5})")


def capture():
    out = subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "capture-pane", "-p", "-t", "e2e"],
                         capture_output=True, text=True).stdout
    return out, time.monotonic()


offset = None        # wall minus trace time, the least seen: a line is never seen before it is written
answers = []         # trace times of ACKs, in order
trace_done = 0
shown_count = None
shown_at = {}        # ACK count -> wall time of the first capture that showed it
send_marker = 0
captures = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    screen, after = capture()
    captures += 1
    for line in screen.splitlines():
        if "Send    ACK count" in line and "\u00bb" in line:
            send_marker += 1
        m = ACK_ROW.search(line)
        if m:
            count = int(m.group(1))
            if count != shown_count:
                shown_at.setdefault(count, after)
                shown_count = count
    now = time.monotonic()
    try:
        with open(trace_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    for line in lines[trace_done:]:
        m = STAMP.match(line)
        if not m:
            continue
        at = float(m.group(1)) / 1000
        offset = now - at if offset is None else min(offset, now - at)
        if m.group(2).startswith("in ACK"):
            answers.append(at)
    trace_done = len(lines)
    if end_text in screen:
        break

print(f"captures {captures}")
print(f"send-marker {send_marker}")
for n, at in enumerate(answers, start=1):
    if n in shown_at and offset is not None:
        print(f"ack {n} {1000 * (shown_at[n] - (at + offset)):.0f}")
    else:
        print(f"ack {n} unseen")
