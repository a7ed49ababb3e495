#!/usr/bin/env bash
# The real binary, traced, on an RFC 2217 port (rfc2217_peer.py), stopped and continued again
# and again while its frames leave (SIGSTOP, SIGCONT), as a busy machine or a debugger would.
# Claims that begin like a modem command ("ATWOOD,MARGARET,...") must never reach the trace:
# each frame, however often it was cut, is one line with its number and LRC, the five frames
# are numbered 1 to 5 as the host answered them, no count of loose bytes appears in the call, and
# every line is stamped no earlier than the one above it.
# Usage: trace_stall_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source_dir=$(realpath "$2")
peer="$source_dir/tests/e2e/rfc2217_peer.py"
python=/usr/bin/python3   # Debian's python3-serial loads there

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
"$python" -c 'import serial.rfc2217' 2>/dev/null \
  || skip "pyserial is not installed for $python (Debian package python3-serial)"
show_on_failure "the peer's log" "$work/peer.log"
show_on_failure "the trace" "$work/trace"
show_on_failure stderr "$work/stderr"

# COM1 at 2400 7E2, a pause of 1 s: a frame takes half a second to leave, long enough to be cut.
write_config "$work" 1,2400,7,2,E 1 5551234
"$python" - "$work" <<'PY'
import sys
work = sys.argv[1]
claims = [b"ATWOOD,MARGARET,19400101,99213", b"ATKINS,JOHN,19520315,99214", b"ATLAS,RUTH,19610704,90658",
          b"ATWATER,PAUL,19701111,99203", b"ATHENS,MARIA,19830228,93000"]
open(f"{work}/CLAIMS.TXT", "wb").write(b"".join(c + b"\r\n" for c in claims))
PY

rm -f "$work/port"
"$python" "$peer" --port-file "$work/port" --log "$work/peer.log" &
peer_pid=$!
wait_file "$work/port" 100
[ -s "$work/port" ] || fail "the peer did not start"
open_pane 80 25 "$work" \
  "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 rfc2217://127.0.0.1:$(cat "$work/port") --sound off --trace '$work/trace' 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"

the_program() {   # the pane shell's child that runs the program
  local shell stat pid name parent
  shell=$(tmux_ display-message -p -t e2e '#{pane_pid}')
  for stat in /proc/[0-9]*/stat; do
    read -r pid name _ parent _ 2>/dev/null <"$stat" || continue
    [ "$parent" = "$shell" ] && [ "$name" = "(zantcomm)" ] && echo "$pid"
  done
}
wait_until 100 test -n "$(the_program)"
program=$(the_program)
[ -n "$program" ] || fail "the program's process not found"

# From the call's lone CR to the key prompt: 0.12 s stopped in every 0.4 s, longer than the
# trace's pause between runs of bytes, shorter than the host takes to answer a frame.
wait_until 600 grep -qs '"event": "lone_cr"' "$work/peer.log" || fail "the call never came up"
stops=0
for _ in $(seq 180); do
  pane_shows "Press any key to resume Quilna." && break
  kill -STOP "$program" 2>/dev/null || break
  sleep 0.12
  kill -CONT "$program"
  stops=$((stops + 1))
  sleep 0.28
done
kill -CONT "$program" 2>/dev/null
wait_until 300 pane_shows "Press any key to resume Quilna." || fail "the run did not reach the key prompt"
echo "stopped $stops times during the call"
pane_shows "File Transferred." || fail "no 'File Transferred.' after the stops"
end_with_key
wait "$peer_pid" 2>/dev/null
peer_pid=

! grep -qE "ATWOOD|MARGARET|ATKINS|ATLAS|ATWATER|ATHENS|1940|99213" "$work/trace" || fail "claim text in the trace"
"$python" - "$work/trace" "$work/peer.log" <<'PY' || fail "the trace of the call is not as the host saw it"
import json, re, sys
lines = open(sys.argv[1]).read().splitlines()
events = [json.loads(line) for line in open(sys.argv[2])]
stamps = [float(line.split()[0]) for line in lines]
if stamps != sorted(stamps):
    sys.exit("a line stamped before the one above it")
call = [line for line in lines if " COM1  " in line]
up = next(i for i, line in enumerate(call) if line.endswith("DCD on"))
eot = next(i for i, line in enumerate(call) if line.endswith("out EOT"))
sent = call[up:eot]
frames = [re.search(r"out frame (\d+): 112 bytes, LRC (\d+)$", line) for line in sent]
numbers = [int(m.group(1)) for m in frames if m]
lrcs = [int(m.group(2)) for m in frames if m]
seen = [e["lrc"] for e in events if e["event"] == "frame"]
if numbers != list(range(1, len(seen) + 1)) or lrcs != seen:
    sys.exit(f"frames {numbers} with LRC {lrcs}; the host saw LRC {seen}")
loose = [line for line in sent if re.search(r'out (\d+ bytes?|")', line)]
if loose:
    sys.exit(f"bytes of the call outside a frame line: {loose}")
PY
echo "PASS"
