#!/usr/bin/env bash
# The real binary with no terminal at all, as cron or a systemd timer runs it: setsid (no
# controlling terminal), standard input /dev/null, standard output a file, an environment of
# PATH and HOME only. Runs:
#   a transfer to "File Transferred." against sim: exit 0; the log holds the status lines, each
#     claim, progress lines, no escape byte and no claim text; the record of files sent is made;
#   the same file again, against a carrier's host on TCP: not dialled (the host sees no call),
#     exit 0, outcome already-sent; with --resend it dials and the host gets every claim;
#   a binary without its TLS module (so no SHA-256 of the file): not dialled, exit 4, unless
#     --resend;
#   a number that never answers, --retry 2 --retry-wait 1: three calls, about 1 s and 2 s
#     apart, exit 3, three attempts in the report;
#   a signal during the wait between attempts: it ends at once with 128 + n;
#   two runs started together: one exits 75 within a second, saying who holds the lock;
#   a claims file whose reads fail: the logged Retries, then Abort, exit 2, no byte to the port;
#     with --on-device-error retry the same three Retries, then Abort;
#   under cron's conventions: nothing on stdout or stderr for a transfer, one stderr line with
#     the cause for a failure (the log holds it too);
#   a run killed with SIGKILL after it dialled: the next run does not dial, exit 65, the log
#     says why and that --resend sends it;
#   a modem that keeps the call up after the hang-up: exit 6, not called again, the log says the
#     line must be checked.
# Every run it starts is a process group of its own (setsid), ended with the script however it ends.
# Usage: unattended_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
python=/usr/bin/python3
[ -x "$python" ] || skip "no /usr/bin/python3 to read the reports and to be the carrier's host"
command -v setsid >/dev/null 2>&1 || skip "no setsid (Debian package util-linux)"
peer="$src/tests/e2e/frame_peer.py"
runs=()   # the process groups started, ended with the script so that a failure never waits
end_runs() {
  local group
  for group in "${runs[@]}"; do kill -KILL -- "-$group" 2>/dev/null; done
  cleanup
}
trap end_runs EXIT
home="$work/home"
mkdir -p "$home"

folder() {   # dir claims -> a folder with ZANTCOMM.CFG (COM1, 9600 8N1) and that many claims
  mkdir -p "$1"
  write_config "$1" 1,9600,8,1,N 0 555-0142
  "$python" - "$1" "$2" <<'PY'
import sys
lines = [b"CLAIM %04d DOE JANE 19610412 99213 0040.00 M54.5" % n for n in range(1, int(sys.argv[2]) + 1)]
open(sys.argv[1] + "/CLAIMS.TXT", "wb").write(b"".join(l + b"\r\n" for l in lines))
open(sys.argv[1] + "/expected", "wb").write(b"".join(l.ljust(110) + b"\n" for l in lines))
PY
}

# Runs zantcomm --unattended in DIR with no terminal; its pid in DIR/pid, its status in DIR/status.
start() {   # dir options...
  local dir=$1
  shift
  rm -f "$dir/status" "$dir/pid"
  show_on_failure "the log in $dir" "$dir/log"
  show_on_failure "stderr in $dir" "$dir/stderr"
  (
    cd "$dir" || exit
    setsid env -i PATH="$PATH" HOME="$home" sh -c 'echo $$ > pid; exec "$0" "$@"' \
      "$zantcomm" --unattended --log "$dir/log" --report "$dir/report.json" "$@" </dev/null >"$dir/stdout" 2>"$dir/stderr"
    echo $? >"$dir/status.tmp" && mv "$dir/status.tmp" "$dir/status"
  ) &
  wait_file "$dir/pid" 50
  runs+=("$(cat "$dir/pid")")
}

finish() {   # dir status tenths
  wait_file "$1/status" "${3:-600}" || fail "$1: the run did not end"
  [ "$(cat "$1/status")" = "$2" ] || fail "$1: exit status $(cat "$1/status"), not $2"
}

report() {   # dir python-expression on r, the report
  "$python" -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1/report.json" "$2" \
    || fail "$1: the report does not read: $(cat "$1/report.json")"
}

logged() { grep -qF -- "$2" "$1/log" || fail "$1: the log lacks '$2'"; }

start_host() {   # dir
  rm -f "$1/port" "$1/peer.log" "$1/frames"
  "$python" "$peer" --port-file "$1/port" --log "$1/peer.log" --frames "$1/frames" --timeout "${2:-60}" &
  peer_pid=$!
  wait_file "$1/port" 100 || fail "the carrier's host did not start"
  port=$(cat "$1/port")
}

# Begun first, since it takes three calls that find no carrier (about 30 s each).
folder "$work/retry" 3
start "$work/retry" --com1 sim:no-carrier --retry 2 --retry-wait 1 --state-dir "$work/retry/state"
folder "$work/signal" 3
start "$work/signal" --com1 sim:no-carrier --retry 1 --retry-wait 600 --state-dir "$work/signal/state"

# A missing device and a refused connection: begun early too, since each waits for a carrier.
folder "$work/nodevice" 1
start "$work/nodevice" --com1 /dev/ttyUSB9 --state-dir "$work/nodevice/state"
folder "$work/refused" 1
start "$work/refused" --com1 tcp://127.0.0.1:1 --state-dir "$work/refused/state"

# A whole transfer with nobody there; long enough for a progress line before the last.
folder "$work/clean" 40
start "$work/clean" --com1 sim:clean
finish "$work/clean" 0
for line in "status 1: Dialing in progress..." "status 1: Transfer in progress...  ESC to abort." \
  "claim 1 of 40 acknowledged" "claim 40 of 40 acknowledged" "status 1: File Transferred." \
  "key wait at \"Press any key to resume Quilna.\" after \"File Transferred.\": answered"; do
  logged "$work/clean" "$line"
done
[ "$(grep -c ' progress: ' "$work/clean/log")" -ge 2 ] || fail "fewer than two progress lines in a transfer of over 10 s"
grep -qE '^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}Z progress: [0-9]+ of 40 claims acknowledged, 0 NAKs, [0-9]{2}:[0-9]{2} gone, [0-9]{2}:[0-9]{2} left$' \
  "$work/clean/log" || fail "no progress line with its UTC time"
grep -q $'\x1b' "$work/clean/log" && fail "an escape byte in the log"
grep -q "DOE JANE" "$work/clean/log" && fail "claim text in the log"
[ -s "$work/clean/stdout" ] && fail "something on standard output: $(head -c 200 "$work/clean/stdout" | od -c | head -5)"
[ -s "$work/clean/stderr" ] && fail "a transfer wrote on standard error: $(head -c 300 "$work/clean/stderr")"
[ "$(stat -c %a "$work/clean/log")" = 600 ] || fail "the log's mode is $(stat -c %a "$work/clean/log")"
[ "$(report "$work/clean" 'r["outcome"], len(r["attempts"])')" = "('transferred', 1)" ] || fail "the report: $(cat "$work/clean/report.json")"
state="$home/.local/state/zantcomm"
[ "$(stat -c %a "$state")" = 700 ] || fail "the state directory's mode is $(stat -c %a "$state")"
grep -qF "$(sha256sum "$work/clean/CLAIMS.TXT" | cut -d' ' -f1)	" "$state/sent" || fail "the transfer is not in the record: $(cat "$state/sent")"

# The same file again: the carrier's host waits for a call that never comes.
mkdir -p "$work/again" && cp "$work/clean/ZANTCOMM.CFG" "$work/clean/CLAIMS.TXT" "$work/clean/expected" "$work/again/"
start_host "$work/again" 3
start "$work/again" --com1 "tcp://127.0.0.1:$port"
finish "$work/again" 0 50
logged "$work/again" "already sent on 20"
[ "$(report "$work/again" 'r["outcome"], r["exit_status"], r["attempts"]')" = "('already-sent', 0, [])" ] \
  || fail "already sent: the report: $(cat "$work/again/report.json")"
wait "$peer_pid"
peer_pid=
grep -q '"call"' "$work/again/peer.log" && fail "already sent: the carrier saw a call"
grep -q '"no call"' "$work/again/peer.log" || fail "the host did not wait: $(cat "$work/again/peer.log")"

# --resend: the call is made and every claim arrives.
start_host "$work/again"
start "$work/again" --com1 "tcp://127.0.0.1:$port" --resend
finish "$work/again" 0
cmp -s "$work/again/frames" "$work/again/expected" || fail "--resend: the host did not get every claim"
logged "$work/again" "sent again (--resend)"

# A binary without its TLS module cannot make the file's SHA-256, so the record cannot say whether
# the file went: not dialled (the host sees no call) unless --resend.
folder "$work/lonely" 3
mkdir -p "$work/lonely/bin" && cp "$zantcomm" "$work/lonely/bin/zantcomm"
built=$zantcomm
zantcomm="$work/lonely/bin/zantcomm"
start_host "$work/lonely" 3
start "$work/lonely" --com1 "tcp://127.0.0.1:$port" --state-dir "$work/lonely/state"
finish "$work/lonely" 4 50
logged "$work/lonely" "not dialled; --resend sends it without that look"
[ "$(report "$work/lonely" 'r["outcome"], r["exit_status"]')" = "('unchecked', 4)" ] \
  || fail "without a digest: the report: $(cat "$work/lonely/report.json")"
wait "$peer_pid"
peer_pid=
grep -q '"call"' "$work/lonely/peer.log" && fail "without a digest: the carrier saw a call"
start_host "$work/lonely"
start "$work/lonely" --com1 "tcp://127.0.0.1:$port" --state-dir "$work/lonely/state" --resend
finish "$work/lonely" 0
cmp -s "$work/lonely/frames" "$work/lonely/expected" || fail "without a digest, --resend: the host did not get every claim"
zantcomm=$built

# Two at once: the second is turned away at once, and says who holds the lock.
folder "$work/twice" 3
mkdir -p "$work/twice2" && cp "$work/twice/ZANTCOMM.CFG" "$work/twice/CLAIMS.TXT" "$work/twice2/"
start "$work/twice" --com1 sim:clean --state-dir "$work/twice/state"
wait_until 100 grep -qF "unattended run: " "$work/twice/log" || fail "the first run did not take the lock"
start "$work/twice2" --com1 sim:clean --state-dir "$work/twice/state"
wait_until 10 test -s "$work/twice2/status" || fail "the second run did not end within a second"
finish "$work/twice2" 75 1
logged "$work/twice2" "another unattended run holds the lock (pid $(cat "$work/twice/pid"), since 20"
[ "$(report "$work/twice2" 'r["outcome"], r["exit_status"]')" = "('locked', 75)" ] \
  || fail "the second run's report: $(cat "$work/twice2/report.json")"
[ "$(wc -l <"$work/twice2/stderr")" = 1 ] && grep -qF "holds the lock (pid $(cat "$work/twice/pid")" "$work/twice2/stderr" \
  || fail "a held lock: not one stderr line with its holder: $(cat "$work/twice2/stderr")"
kill -TERM "$(cat "$work/twice/pid")"
finish "$work/twice" 143 100

# A claims file whose reads fail (this process's own memory at address 0 gives EIO).
folder "$work/eio" 3
ln -sf /proc/self/mem "$work/eio/CLAIMS.TXT"
start "$work/eio" --com1 sim:clean --trace "$work/eio/trace"
finish "$work/eio" 2 100
[ "$(grep -c 'device error "Error: READ FAULT on drive C": Retry in 1 s' "$work/eio/log")" = 3 ] || fail "not three Retries"
logged "$work/eio" 'device error "Error: READ FAULT on drive C": Abort'
grep -q "COM1  out" "$work/eio/trace" && fail "a byte went to the port after a device error"
[ "$(report "$work/eio" 'r["outcome"]')" = device-error-abort ] || fail "the report: $(cat "$work/eio/report.json")"
start "$work/eio" --com1 sim:clean --on-device-error retry --state-dir "$work/eio/state2"
finish "$work/eio" 2 100
[ "$(grep -c 'device error "Error: READ FAULT on drive C": Retry in 1 s (. of 3)' "$work/eio/log")" = 6 ] \
  || fail "--on-device-error retry: not three more Retries"

# Killed after the dial: the record written ahead says the file may have gone.
folder "$work/killed" 40
start "$work/killed" --com1 sim:clean --state-dir "$work/killed/state"
wait_until 300 grep -qF "claim 2 of 40 acknowledged" "$work/killed/log" || fail "the transfer did not begin"
kill -KILL -- "-$(cat "$work/killed/pid")"
finish "$work/killed" 137 50
grep -q "	started\$" "$work/killed/state/sent" || fail "nothing written ahead: $(cat "$work/killed/state/sent")"
start "$work/killed" --com1 sim:clean --state-dir "$work/killed/state"
finish "$work/killed" 65 50
logged "$work/killed" "may have been sent on 20"
logged "$work/killed" "then --resend sends it"
[ "$(grep -c "status 1: Dialing in progress" "$work/killed/log")" = 1 ] || fail "the file that may have gone was dialled again"
[ "$(report "$work/killed" 'r["outcome"], r["exit_status"]')" = "('may-have-been-sent', 65)" ] \
  || fail "may have been sent: the report: $(cat "$work/killed/report.json")"
[ "$(wc -l <"$work/killed/stderr")" = 1 ] || fail "may have been sent: not one stderr line: $(cat "$work/killed/stderr")"

# A modem that keeps the line up: never called again through it.
folder "$work/stuck" 3
start "$work/stuck" --com1 sim:no-hang-up --retry 2 --retry-wait 1 --state-dir "$work/stuck/state"
finish "$work/stuck" 6 1200
[ "$(grep -c "status 1: Dialing in progress" "$work/stuck/log")" = 1 ] || fail "a line that may be up was called again"
logged "$work/stuck" "the line may still be up: check the modem and the line before the next call"
[ "$(wc -l <"$work/stuck/stderr")" = 1 ] || fail "the line up: not one stderr line: $(cat "$work/stuck/stderr")"

# The signal during a wait between attempts: at once, with its status.
wait_until 600 grep -qF "calling again in 600 s" "$work/signal/log" || fail "the first attempt did not end"
kill -TERM "$(cat "$work/signal/pid")"
finish "$work/signal" 143 10
[ "$(report "$work/signal" 'r["outcome"], len(r["attempts"])')" = "('signal', 1)" ] || fail "the report: $(cat "$work/signal/report.json")"

# The retries: three attempts, the waits about 1 s and 2 s.
finish "$work/retry" 3 1500
"$python" - "$work/retry/report.json" <<'PY' || fail "retries: $(cat "$work/retry/report.json")"
import datetime, json, sys
r = json.load(open(sys.argv[1]))
a = r["attempts"]
assert len(a) == 3, "%d attempts" % len(a)
assert all(x["outcome"] == "no-carrier" for x in a), [x["outcome"] for x in a]
t = lambda s: datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ")
gaps = [(t(a[i + 1]["started"]) - t(a[i]["ended"])).total_seconds() for i in range(2)]
assert 0.9 <= gaps[0] <= 1.8 and 1.9 <= gaps[1] <= 2.8, "waits of %s s" % gaps
assert r["exit_status"] == 3 and r["outcome"] == "no-carrier" and r["started"] == a[2]["started"]
PY
# The check with the night's options: an unwritable state folder and a missing phone book are
# FAIL lines and status 1, never "all well" nor a usage error.
folder "$work/check" 3
(cd "$work/check" && setsid env -i PATH="$PATH" HOME="$home" "$zantcomm" --check --unattended --com1 modem \
  --phonebook "$work/check/no-such-book" --state-dir /proc --log "$work/check/log" </dev/null >"$work/check/out" 2>&1)
[ $? = 1 ] || fail "--check --unattended: status $?, not 1: $(cat "$work/check/out")"
grep -q '^FAIL  state folder /proc: cannot be written' "$work/check/out" || fail "no FAIL for /proc: $(cat "$work/check/out")"
grep -q '^FAIL  .*no-such-book' "$work/check/out" || fail "no FAIL for the phone book: $(cat "$work/check/out")"

[ "$(grep -c "status 1: Dialing in progress..." "$work/retry/log")" = 3 ] || fail "not three calls"
# Each cause as the one stderr line, and the same cause in the log.
for run in "nodevice:cannot open /dev/ttyUSB9: No such file or directory" \
  "refused:tcp://127.0.0.1:1: cannot connect: Connection refused"; do
  dir="$work/${run%%:*}" cause="${run#*:}"
  finish "$dir" 3 600
  [ "$(wc -l <"$dir/stderr")" = 1 ] && grep -qF -- "$cause" "$dir/stderr" || fail "$dir: not one stderr line with '$cause': $(cat "$dir/stderr")"
  logged "$dir" "$cause"
done
[ "$(cat "$work/retry/stderr")" = "zantcomm: no-carrier, status 3: ERROR - No response from carrier." ] \
  || fail "no carrier: not the one stderr line: $(cat "$work/retry/stderr")"
echo PASS
