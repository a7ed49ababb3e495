#!/usr/bin/env bash
# The real binary in tmux on an RFC 2217 port served by pyserial's server side, with a modelled
# modem and host behind it (rfc2217_peer.py). A clean run of five claims at 2400 7E2: the
# settings, the dialogue, the five frames with their LRC, EOT and the DTR drop on the wire, and
# "File Transferred." with ACK count 00005 on the screen. Then a run whose host answers one
# frame with NAK twice and another with an invalid byte: the NAK field, message 11, the resends.
# Then runs ended mid-transfer by SIGTERM (status 143), by a crash signal (139) and by a
# terminal that goes away without a SIGHUP: DTR down on the wire each time.
# Usage: rfc2217_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source_dir=$(realpath "$2")
peer="$source_dir/tests/e2e/rfc2217_peer.py"
python=/usr/bin/python3   # Debian's python3-serial loads there

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
"$python" -c 'import serial.rfc2217' 2>/dev/null \
  || skip "pyserial is not installed for $python (Debian package python3-serial)"
program_args=
show_on_failure "the peer's log" "$work/peer.log"
show_on_failure stderr "$work/stderr"

# ZANTCOMM.CFG: COM1, 2400 baud, 7 data bits, 2 stop bits, even parity, a pause of 1 s.
write_config "$work" 1,2400,7,2,E 1 5551234
"$python" - "$work" <<'PY'
import sys
work = sys.argv[1]
claims = [b"DOE JANE      19610412 99213 0040.00 M54.5",
          b"ROE RICHARD   19750930 99214 0065.00 J06.9",
          b"POE EDGAR     19800119 90658 0022.50 Z23",
          b"LOE ANNA      19900707 99203 0080.00 R51",
          b"MOE KARL      19551224 93000 0035.00 I10"]
open(f"{work}/CLAIMS.TXT", "wb").write(b"".join(c + b"\r\n" for c in claims))
PY

# Starts the program against a fresh peer.
start_run() {   # peer arguments...
  rm -f "$work/port" "$work/peer.log" "$work/status" "$work/screens" "$work/stderr"
  "$python" "$peer" --port-file "$work/port" --log "$work/peer.log" "$@" &
  peer_pid=$!
  wait_file "$work/port" 100
  [ -s "$work/port" ] || fail "the peer did not start"
  open_pane 80 25 "$work" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 rfc2217://127.0.0.1:$(cat "$work/port") --sound off $program_args 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
}

# Runs the program to its key prompt; every distinct screen is kept in $work/screens.
run() {   # peer arguments...
  start_run "$@"
  # 90 s at most; a clean run takes about 25
  record_until "Press any key to resume Quilna." 900 || fail "the run did not reach the key prompt"
}

# Ends the run on a key, and lets the peer finish its log.
end_run() {
  end_with_key
  wait "$peer_pid" 2>/dev/null
  peer_pid=
}

# The wire as the peer saw it, checked in order.
check_wire() {   # mode: clean | faults
  "$python" - "$work/peer.log" "$1" <<'PY' || fail "the wire was not as expected"
import json, sys

events = [json.loads(line) for line in open(sys.argv[1])]
mode = sys.argv[2]

def lrc_of(text):
    v = 0
    for b in text.encode("latin-1").ljust(110):
        v = (v ^ b) & 0x7F
    return v + 33 if v < 33 else v

def expect(cond, what):
    if not cond:
        print("not so:", what)
        for e in events:
            print(e)
        sys.exit(1)

def index(pred, start=0, what=""):
    for i in range(start, len(events)):
        if pred(events[i]):
            return i
    expect(False, what)

settings = {}
first_command = index(lambda e: e["event"] == "command", what="a command")
for e in events[:first_command]:
    if e["event"] in ("baudrate", "bytesize", "parity", "stopbits", "rtscts", "xonxoff"):
        settings[e["event"]] = e["value"]
expect(settings == {"baudrate": 2400, "bytesize": 7, "parity": "E", "stopbits": 2,
                    "rtscts": False, "xonxoff": False}, f"2400 7E2 without flow control before the first byte: {settings}")

z = index(lambda e: e["event"] == "command", what="Z")
expect(events[z]["text"] == "Z", "Z first")
init = index(lambda e: e["event"] == "command", z + 1, "the set-up string")
expect(events[init]["text"] == "ATE0Q1X0S7=25", "the set-up string second")
dtr = index(lambda e: e["event"] == "dtr" and e["value"], init, "DTR up after the set-up")
dial = index(lambda e: e["event"] == "command", dtr, "the dial")
expect(events[dial]["text"] == "ATDT5551234", "ATDT with the number")
dsr = index(lambda e: e["event"] == "dsr" and e["value"], dtr, "DSR")
index(lambda e: e["event"] == "rts" and e["value"], dsr, "RTS up after DSR")
cd = index(lambda e: e["event"] == "cd" and e["value"], dial, "carrier")
lone = index(lambda e: e["event"] == "lone_cr", cd, "the lone CR")
frames = [e for e in events if e["event"] == "frame"]
for f in frames:
    expect(f["lrc_ok"] and f["lrc"] == lrc_of(f["text"]), f"frame {f['record']} with its LRC")
expect(not any(e["event"] == "stray" for e in events), "nothing before the lone CR in the call")
sendings = [(f["record"], f["sending"], f["answer"]) for f in frames]
if mode == "clean":
    expect(sendings == [(r, 1, 6) for r in range(1, 6)], f"five frames, each ACKed once: {sendings}")
else:
    expect(sendings == [(1, 1, 6), (2, 1, 21), (2, 2, 21), (2, 3, 6), (3, 1, 6), (4, 1, 0x3F), (4, 2, 6), (5, 1, 6)],
           f"NAK twice for the second, an invalid answer for the fourth, each resent: {sendings}")
last_frame = max(i for i, e in enumerate(events) if e["event"] == "frame")
eot = index(lambda e: e["event"] == "eot", last_frame, "EOT after the last frame")
index(lambda e: e["event"] == "dtr" and not e["value"], eot, "the DTR drop after EOT")
expect(not any(e["event"] == "command" and e["text"].startswith("ATH") for e in events),
       "no escape and ATH0: the modem hung up on DTR")
PY
}

screen_has() { grep -qF -- "$1" "$work/screens"; }

# 1. A clean transfer, traced.
program_args="--trace $work/trace"
run
program_args=
final=$(tmux_ capture-pane -p -t e2e)
grep -qF "File Transferred." <<<"$final" || fail "no 'File Transferred.'"
grep -qE "Wait +00005 +000 " <<<"$final" || fail "the ACK count is not 00005"
check_wire clean
end_run
# Nothing on standard error but the summary line.
grep -qE '^zantcomm: "File Transferred\." 5 of 5 claims acknowledged' "$work/stderr" || fail "no summary line: $(cat "$work/stderr")"
[ "$(grep -vc '^zantcomm: "File Transferred\."' "$work/stderr")" = 0 ] || fail "the program reported: $(cat "$work/stderr")"
[ "$(stat -c %a "$work/trace")" = 600 ] || fail "the trace is not mode 0600"
grep -qF 'out "ATDT5551234\r"' "$work/trace" || fail "the trace lacks the dial"
grep -qF "out frame 5: 112 bytes, LRC" "$work/trace" || fail "the trace lacks the fifth frame"
grep -qF "in ACK (answer to frame 5)" "$work/trace" || fail "the trace lacks the fifth answer"
! grep -qE "DOE|JANE|RICHARD|99213" "$work/trace" || fail "claim text in the trace"

# 2. NAK twice for the second record, an invalid answer (?) for the fourth.
run --script "2:NAK,NAK;4:0x3F"
final=$(tmux_ capture-pane -p -t e2e)
grep -qF "File Transferred." <<<"$final" || fail "no 'File Transferred.' after the resends"
grep -qE "Wait +00005 +002 " <<<"$final" || fail "not ACK 00005 with the NAK field at 002"
screen_has "Invalid response from carrier." || fail "message 11 never showed"
grep -qE " 001 " "$work/screens" || fail "the NAK field never showed 001"
check_wire faults
end_run

# 3. Ended from outside mid-transfer: DTR goes down so that no call stays up.
start_run
wait_until 600 grep -qs '"event": "frame"' "$work/peer.log"
grep -q '"event": "frame"' "$work/peer.log" || fail "no frame before the signal"
shell=$(tmux_ display-message -p -t e2e '#{pane_pid}')
program=
for stat in /proc/[0-9]*/stat; do   # the pane shell's child that runs the program
  read -r pid name _ parent _ 2>/dev/null <"$stat" || continue
  [ "$parent" = "$shell" ] && [ "$name" = "(zantcomm)" ] && program=$pid
done
[ -n "$program" ] || fail "the program's process not found"
kill -TERM "$program"
wait_file "$work/status"
[ "$(cat "$work/status" 2>/dev/null)" = 143 ] || fail "exit status $(cat "$work/status" 2>/dev/null) after SIGTERM, not 143"
wait "$peer_pid" 2>/dev/null
peer_pid=
dtr_dropped_after_frame() {
  "$python" - "$work/peer.log" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
frame = next(i for i, e in enumerate(events) if e["event"] == "frame")
sys.exit(0 if any(e["event"] == "dtr" and not e["value"] for e in events[frame:]) else 1)
PY
}
dtr_dropped_after_frame || fail "DTR stayed up after SIGTERM"

the_program() {   # the pane shell's child that runs the program
  local shell stat pid name parent
  shell=$(tmux_ display-message -p -t e2e '#{pane_pid}')
  for stat in /proc/[0-9]*/stat; do
    read -r pid name _ parent _ 2>/dev/null <"$stat" || continue
    [ "$parent" = "$shell" ] && [ "$name" = "(zantcomm)" ] && echo "$pid"
  done
}

# 4. A crash mid-transfer: DTR goes off from the signal handler, as on a tty.
start_run
wait_until 600 grep -qs '"event": "frame"' "$work/peer.log"
program=$(the_program)
[ -n "$program" ] || fail "the program's process not found"
kill -SEGV "$program"
wait_file "$work/status"
[ "$(cat "$work/status" 2>/dev/null)" = 139 ] || fail "exit status $(cat "$work/status" 2>/dev/null) after SIGSEGV, not 139"
wait "$peer_pid" 2>/dev/null
peer_pid=
dtr_dropped_after_frame || fail "DTR stayed up after SIGSEGV"

# 5. The terminal goes away without a SIGHUP reaching the program (a pty that is not its
# controlling terminal, closed mid-transfer): the run ends as on SIGHUP, DTR off first.
rm -f "$work/port" "$work/peer.log"
"$python" "$peer" --port-file "$work/port" --log "$work/peer.log" &
peer_pid=$!
wait_file "$work/port" 100
"$python" - "$zantcomm" "rfc2217://127.0.0.1:$(cat "$work/port")" "$work" <<'PY' || fail "the run on a lost terminal"
import fcntl, os, pty, struct, subprocess, sys, termios, threading, time
zantcomm, target, work = sys.argv[1:4]
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
env = dict(os.environ, TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8")
with open(f"{work}/stderr", "wb") as err:
    program = subprocess.Popen([zantcomm, "--com1", target, "--sound", "off"], stdin=slave, stdout=slave,
                               stderr=err, cwd=work, env=env)
os.close(slave)
def drain():
    try:
        while os.read(master, 4096):
            pass
    except OSError:
        pass
threading.Thread(target=drain, daemon=True).start()
deadline = time.time() + 60
while time.time() < deadline and '"event": "frame"' not in open(f"{work}/peer.log").read():
    time.sleep(0.1)
os.close(master)
try:
    status = program.wait(timeout=30)
except subprocess.TimeoutExpired:
    program.kill()
    print("the program did not end when its terminal went away")
    sys.exit(1)
if status != -1:
    print(f"status {status}, not the end by SIGHUP")
    sys.exit(1)
PY
wait "$peer_pid" 2>/dev/null
peer_pid=
dtr_dropped_after_frame || fail "DTR stayed up when the terminal went away"
echo "PASS"
