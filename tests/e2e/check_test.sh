#!/usr/bin/env bash
# zantcomm --check, without a terminal: a good set-up (the simulated modem answers AT) passes
# with status 0; a broken one (a claims line the program refuses, a device that is not there,
# then a configuration missing) fails with status 1 and one line naming each fault. And -h, and
# --exit-status of no kind.
# Usage: check_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cp "$2"/examples/demo/ZANTCOMM.CFG "$2"/examples/demo/CLAIMS.TXT "$work/"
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
