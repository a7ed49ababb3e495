#!/usr/bin/env bash
# zantcomm --check, without a terminal: a good set-up (the simulated modem) passes with status 0;
# a modem on a tty (a pseudo-terminal whose far end answers AT) answers, but fails on the DSR
# that a pty never raises; a broken one (a claims line the program refuses, a device that is not there,
# then a configuration missing) fails with status 1 and one line naming each fault. And -h, and
# --exit-status of no kind.
# Usage: check_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cp "$src"/examples/demo/ZANTCOMM.CFG "$src"/examples/demo/CLAIMS.TXT "$work/"
cd "$work" || fail "no work folder"

check() {   # options...
  "$zantcomm" --check "$@" </dev/null >"$work/out" 2>"$work/err"
  echo $? >"$work/status"
}
finding() { grep -qF -- "$1" "$work/out" || fail "no finding '$1' in: $(cat "$work/out") $(cat "$work/err")"; }

check --com1 sim:clean
[ "$(cat status)" = 0 ] || fail "a good set-up: status $(cat status): $(cat out)"
finding "ok    ZANTCOMM.CFG: COM1, 9600 baud, 8 data bits, 1 stop bit, parity none"
finding "claims file \"CLAIMS.TXT\": 12 claims"
finding "COM1 (sim:clean): opened; CTS on, DSR on"
finding "the modem answered \"OK\" to AT"
finding "check: all well"
grep -q FAIL out && fail "a good set-up has a FAIL line: $(cat out)"

# Line 3 is 120 bytes; COM1 is a device that is not there.
{ printf 'CLM1\r\nCLM2\r\n'; printf 'X%.0s' $(seq 120); printf '\r\nCLM4\r\n'; } >CLAIMS.TXT
check --com1 "$work/no-such-device"
[ "$(cat status)" = 1 ] || fail "a broken set-up: status $(cat status)"
finding "FAIL  claims file \"CLAIMS.TXT\": line 3 is over 110 bytes"
finding "FAIL  COM1 ($work/no-such-device): cannot open $work/no-such-device"
[ "$(grep -c '^FAIL' out)" = 2 ] || fail "not one line a fault: $(cat out)"

# A modem on a real tty: a pseudo-terminal whose far end answers AT as a modem does.
python=/usr/bin/python3
if [ -e /dev/ptmx ] && [ -x "$python" ]; then
  cp "$src"/examples/demo/CLAIMS.TXT .
  "$python" - "$work" <<'PY' &
import os, pty, select, sys, time
work = sys.argv[1]
master, slave = pty.openpty()
name = os.ttyname(slave)
os.close(slave)
with open(f"{work}/pty.tmp", "w") as f:
    f.write(name)
os.rename(f"{work}/pty.tmp", f"{work}/pty")
heard = b""
end = time.time() + 60
while time.time() < end:
    if select.select([master], [], [], 0.2)[0]:
        try:
            heard += os.read(master, 1024)
        except OSError:
            time.sleep(0.2)
            continue
        if b"\r" in heard:
            os.write(master, b"\r\nOK\r\n" if heard.startswith(b"AT") else b"\r\nERROR\r\n")
            heard = b""
PY
  peer_pid=$!
  wait_file "$work/pty" || fail "no pseudo-terminal"
  device=$(cat "$work/pty")
  check --com1 "$device"
  # A pseudo-terminal has no DSR to rise: the program would wait for it after dialling, and fail.
  [ "$(cat status)" = 1 ] || fail "a modem on a tty without DSR: status $(cat status): $(cat out)"
  finding "ok    COM1 ($device): opened and locked; CTS off, DSR off, DCD off"
  finding "note  COM1 ($device): $device has no modem-control lines"
  finding "FAIL  COM1 ($device): DSR still off 2 s after DTR rose; the program waits for DSR after dialling, and would fail"
  finding "ok    COM1 ($device): the modem answered \"OK\" to AT"
else
  echo "no pseudo-terminals or /usr/bin/python3 here: the tty check is left out"
fi

# The system console is never a modem: named by an option or the environment, a usage error.
if [ "$(stat -Lc %t:%T /dev/console 2>/dev/null)" = 5:1 ]; then
  check --com1 /dev/console
  [ "$(cat status)" = 64 ] || fail "--com1 /dev/console: status $(cat status)"
  grep -qF -- "--com1: /dev/console is a system console" err || fail "no reason: $(cat err)"
  ZANTCOMM_COM1=/dev/console "$zantcomm" --check </dev/null >out 2>err
  [ $? = 64 ] || fail "ZANTCOMM_COM1=/dev/console: not a usage error: $(cat err)"
  grep -qF "ZANTCOMM_COM1: /dev/console is a system console" err || fail "no reason: $(cat err)"
else
  echo "no /dev/console here: its refusal is left to the unit tests"
fi

rm ZANTCOMM.CFG
check --com1 sim
[ "$(cat status)" = 1 ] || fail "no configuration: status $(cat status)"
finding "FAIL  ZANTCOMM.CFG: the program would show \"ERROR - Configure file not found.\""
# The launcher's own options.
"$zantcomm" -h </dev/null >out 2>err
[ $? = 0 ] && grep -qF -- "--check" out || fail "-h: $(cat out err)"
"$zantcomm" --exit-status loud </dev/null >out 2>err
[ $? = 64 ] && grep -qF "expected default or detailed" err || fail "--exit-status loud: $(cat err)"
echo PASS
