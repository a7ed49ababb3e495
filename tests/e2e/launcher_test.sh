#!/usr/bin/env bash
# The launcher's edges: usage errors, --help and --version, a standard input that is no
# terminal, a TERM that cannot drive the screen; Ctrl-C as a key; the terminal put back after
# SIGTERM, SIGHUP, SIGINT and a crash signal from outside; Retry, Ignore and Abort after a
# device error; the alarm as a WAV file.
# Usage: launcher_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

expect_status() {   # status description command...
  local want=$1 what=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" = "$want" ] || fail "$what: status $got, not $want ($(cat "$work/err"))"
}

# Without a terminal: plain command-line checks.
expect_status 64 "an unknown option" "$zantcomm" --bogus
grep -q "Try 'zantcomm --help'" "$work/err" || fail "no hint after an unknown option"
expect_status 64 "an argument" "$zantcomm" extra
expect_status 64 "--drive without DIR" "$zantcomm" --drive Q
expect_status 64 "--drive to a missing directory" "$zantcomm" --drive Q=/nonexistent-zantcomm
expect_status 64 "--sound of no kind" "$zantcomm" --sound loud
expect_status 64 "an rfc2217 target without a port" "$zantcomm" --com1 rfc2217://localhost
expect_status 64 "a bad COM target in the environment" env ZANTCOMM_COM2=rfc2217://x "$zantcomm"
expect_status 64 "a port with a sign" "$zantcomm" --com1 rfc2217://h:+23
expect_status 64 "two colons without brackets" "$zantcomm" --com1 rfc2217://a:b:23
expect_status 64 "a scheme in upper case" "$zantcomm" --com1 RFC2217://h:1
grep -q "unknown scheme" "$work/err" || fail "an unknown scheme is not said: $(cat "$work/err")"
expect_status 64 "an unknown scheme" "$zantcomm" --com2 foo://x
expect_status 64 "the program's own terminal" "$zantcomm" --com1 /dev/tty
grep -q "own terminal" "$work/err" || fail "/dev/tty is not said to be the terminal: $(cat "$work/err")"
expect_status 0 "--help" "$zantcomm" --help
grep -q -- "--com1 TARGET" "$work/out" || fail "--help does not show the options"
expect_status 0 "--version" "$zantcomm" --version
grep -qE '^zantcomm [0-9]+\.[0-9]+' "$work/out" || fail "--version prints '$(cat "$work/out")'"
"$zantcomm" </dev/null >"$work/out" 2>"$work/err"
status=$?
[ "$status" != 0 ] && [ "$status" != 1 ] || fail "no terminal: status $status"
[ "$(wc -l <"$work/err")" = 1 ] || fail "no terminal: not one line on stderr: $(cat "$work/err")"
grep -q "terminal" "$work/err" || fail "no terminal: the message does not say so: $(cat "$work/err")"

have_tmux || skip "the rest needs tmux (Debian package tmux)"

start() {   # environment for zantcomm, then its options
  local env_vars=$1
  shift
  rm -f "$work/status" "$work/pid" "$work/stty"
  open_pane 80 25 "$work" \
    "printf 'EARLIER CONTENT\n'; env LANG=C.UTF-8 LC_ALL=C.UTF-8 $env_vars sh -c 'echo \$\$ > pid; exec \"\$0\" \"\$@\"' '$zantcomm' $*; \
     echo \$? > status; stty -a > stty; sleep 60"
}

wait_status() {
  for _ in $(seq 100); do [ -s "$work/status" ] && [ -s "$work/stty" ] && return 0; sleep 0.1; done
  fail "the program did not end"
}

# The terminal is as it was: the earlier contents, and the line discipline back on.
check_restored() {
  wait_for "EARLIER CONTENT" || fail "$1: the earlier contents are not back"
  tmux_ capture-pane -p -t e2e | grep -qF "Quilna" && fail "$1: the window stayed"
  grep -qE '(^| )icanon( |$)' "$work/stty" && grep -qE '(^| )echo( |$)' "$work/stty" && grep -qE '(^| )isig( |$)' "$work/stty" \
    || fail "$1: the terminal stayed raw: $(cat "$work/stty")"
}

start "TERM=dumb"
wait_status
[ "$(cat "$work/status")" != 0 ] && [ "$(cat "$work/status")" != 1 ] || fail "TERM=dumb: status $(cat "$work/status")"
wait_for "cannot place the cursor" || fail "TERM=dumb: no message"

# Ctrl-C is the byte 3, a key like any other: the run ends by its own closing.
start ""
wait_for "Press any key to resume Quilna." || fail "no key prompt"
tmux_ send-keys -t e2e C-c
wait_status
[ "$(cat "$work/status")" = 1 ] || fail "Ctrl-C: status $(cat "$work/status"), not 1"
check_restored "Ctrl-C"

for signal in TERM HUP INT SEGV; do
  start ""
  wait_for "Press any key to resume Quilna." || fail "SIG$signal: no key prompt"
  kill -s "$signal" "$(cat "$work/pid")"
  wait_status
  want=$((128 + $(kill -l "$signal")))
  [ "$(cat "$work/status")" = "$want" ] || fail "SIG$signal: status $(cat "$work/status"), not $want"
  check_restored "SIG$signal"
done

# A device error: ZANTCOMM.CFG reads as this process's own memory at address 0, which fails
# with EIO. Retry asks again; Ignore reads nothing; Abort ends at once with 2, terminal back.
ln -sf /proc/self/mem "$work/ZANTCOMM.CFG"
start "" --sound off
wait_for "Error: READ FAULT on drive C" || fail "no device-error popup"
tmux_ send-keys -t e2e r
sleep 0.3
wait_for "[A]bort  [R]etry  [I]gnore" || fail "Retry: the popup did not come back"
tmux_ send-keys -t e2e i
wait_for "ERROR - Configure file empty." || fail "Ignore: the read did not end empty"
tmux_ send-keys -t e2e x
wait_status
[ "$(cat "$work/status")" = 1 ] || fail "Ignore: status $(cat "$work/status"), not 1"
start "" --sound off
wait_for "Error: READ FAULT on drive C" || fail "no device-error popup the second time"
tmux_ send-keys -t e2e A
wait_status
[ "$(cat "$work/status")" = 2 ] || fail "Abort: status $(cat "$work/status"), not 2"
check_restored "Abort"
rm -f "$work/ZANTCOMM.CFG"

# The alarm of the missing configuration, written as a WAV file.
start "" --sound "wav:$work/alarm.wav"
wait_for "Press any key to resume Quilna." || fail "wav: no key prompt"
sleep 1.2   # the alarm lasts about 0.9 s, then the program waits
tmux_ send-keys -t e2e x
wait_status
[ -s "$work/alarm.wav" ] || fail "no WAV file"
python3 - "$work/alarm.wav" <<'PY' || fail "the WAV file does not hold the alarm"
import struct, sys, wave
w = wave.open(sys.argv[1])
assert w.getnchannels() == 1 and w.getsampwidth() == 2, "mono 16-bit"
rate = w.getframerate()
samples = struct.unpack("<%dh" % w.getnframes(), w.readframes(w.getnframes()))
# Each half period of the square wave, classed by its length as the nearest tone; runs of one
# class are the steps. The alarm is 15 cycles of 2500, 1500, 250 and 150 Hz.
tones = [2500, 1500, 250, 150]
steps = []
run = 1
for a, b in zip(samples, samples[1:]):
    if (a < 0) == (b < 0) and b != 0:
        run += 1
        continue
    if a != 0:
        hz = rate / (2 * run)
        tone = min(tones, key=lambda t: abs(t - hz) / t)
        if not steps or steps[-1][0] != tone:
            steps.append([tone, 0])
        steps[-1][1] += run
    run = 1
steps = [s for s in steps if s[1] > rate * 0.005]   # edges between two tones
sequence = [tone for tone, _ in steps]
if sequence != tones * 15:
    sys.exit("the tones were %s" % sequence)
lengths = [n * 1000.0 / rate for _, n in steps]
if not all(11 < ms < 25 for ms in lengths[:-1]):
    sys.exit("the steps lasted %s ms" % [round(ms, 1) for ms in lengths])
print("alarm: 60 steps of %.1f to %.1f ms" % (min(lengths[:-1]), max(lengths[:-1])))
PY

echo "PASS"
