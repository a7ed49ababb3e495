#!/usr/bin/env bash
# The real binary in tmux on a tty: a pseudo-terminal stands for the serial device. The modem
# commands arrive on it; while the program runs the device is locked (flock and LCK..NAME),
# and a second program cannot have it; with no modem-control lines the dial finds no modem, the
# run ends on a key with status 1, and stderr then says why, once; the lock file is gone. Then a
# lock another program wrote for the same device keeps the program off it.
# Usage: tty_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
python=/usr/bin/python3

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
[ -e /dev/ptmx ] || skip "no pseudo-terminals here"
show_on_failure stderr "$work/stderr"

# COM1 at 9600 8N1, no pause: the fixed-column record, 80 bytes.
"$python" -c '
import sys
record = b"1,9600,8,1,N   CLAIMS.TXT".ljust(46) + b" 0,5550142\r\n"
open(sys.argv[1] + "/ZANTCOMM.CFG", "wb").write(record.ljust(80))
open(sys.argv[1] + "/CLAIMS.TXT", "wb").write(b"ONE CLAIM LINE\r\n")' "$work"

# The far end of the pseudo-terminal: keeps it open and writes down what comes.
"$python" - "$work" <<'PY' &
import os, pty, select, sys, time
work = sys.argv[1]
master, slave = pty.openpty()
name = os.ttyname(slave)
os.close(slave)
with open(f"{work}/name.tmp", "w") as f:
    f.write(name)
os.rename(f"{work}/name.tmp", f"{work}/name")
out = open(f"{work}/wire", "wb")
end = time.time() + 120
while time.time() < end:
    if select.select([master], [], [], 0.2)[0]:
        try:
            out.write(os.read(master, 1024))
            out.flush()
        except OSError:
            time.sleep(0.2)
PY
peer_pid=$!
wait_file "$work/name"
[ -s "$work/name" ] || fail "no pseudo-terminal"
device=$(cat "$work/name")

open_pane 80 25 "$work" \
  "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 '$device' --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"

# While the program dials, the device is its own.
wait_until 100 grep -qsF "ATDT5550142" "$work/wire"
grep -qF "ATDT5550142" "$work/wire" || fail "the dial never reached the device"
lock=
for dir in /run/lock /var/lock; do
  # Named as other serial programs name it: the path below /dev, '/' as '_' (LCK..pts_3).
  [ -w "$dir" ] && { lock_name=${device#/dev/}; lock="$dir/LCK..${lock_name//\//_}"; break; }
done
if [ -n "$lock" ]; then
  [ -f "$lock" ] || fail "no lock file $lock while the program runs"
  owner=$(tr -d ' \n' <"$lock")
  [ "$(readlink "/proc/$owner/exe" 2>/dev/null)" = "$zantcomm" ] || fail "the lock file does not hold the program's pid"
fi
"$python" -c '
import fcntl, os, sys
try:
    # Kept off by the exclusive mode (EBUSY: root is let through) or by the lock.
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    sys.exit(0)
sys.exit(1)' "$device" 2>/dev/null || fail "a second program could take the device"

wait_until 900 pane_shows "Press any key to resume Quilna."
tmux_ capture-pane -p -t e2e | grep -qF "No response from carrier." || fail "no 'No response from carrier.'"
[ "$(tr -d '\0' <"$work/wire" | head -c 100)" = "$(printf 'Z\rATE0Q1X0S7=25\rATDT5550142\r')" ] || fail "the wire held $(od -c "$work/wire" | head)"

end_with_key
[ "$(grep -c "$device has no modem-control lines" "$work/stderr")" = 1 ] || fail "the missing modem lines not told once"
[ -z "$lock" ] || [ ! -e "$lock" ] || fail "the lock file was left behind"

# Another program's lock on the same device (its pid in ten ASCII columns and a newline) keeps
# the program off it, even when the device is named through a link.
if [ -n "$lock" ]; then
  printf '%10d\n' "$peer_pid" >"$lock"
  ln -s "$device" "$work/modem"
  : >"$work/wire"
  rm -f "$work/status"
  open_pane 80 25 "$work" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 '$work/modem' --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
  wait_until 900 pane_shows "Press any key to resume Quilna." || fail "the run on a locked device did not end"
  end_with_key
  rm -f "$lock"
  grep -qF "is locked by process $peer_pid" "$work/stderr" || fail "the other program's lock not told: $(cat "$work/stderr")"
  [ ! -s "$work/wire" ] || fail "the program wrote to a device another program holds: $(od -c "$work/wire" | head -3)"
fi
echo "PASS"
