#!/usr/bin/env bash
# zantcomm-host as an operator meets it: usage errors, a private store and log, SIGHUP and SIGUSR1
# reopening the log after rotation, one line an event and never claim text in it, SIGTERM ending cleanly,
# and the operator's verbs on what was stored.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
command -v python3 >/dev/null || skip "python3 is not installed"
log="$work/host.log"
show_on_failure "the receiver's log" "$log"

expect_status() {   # status, then the command
  local want=$1
  shift
  "$@" >"$work/out" 2>&1
  local got=$?
  [ "$got" = "$want" ] || fail "'$*' ended with $got, not $want: $(cat "$work/out")"
}
expect_status 64 "$host_bin" serve
expect_status 64 "$host_bin" --listen udp://127.0.0.1:1
expect_status 64 "$host_bin" --listen tcp://127.0.0.1:0 --answer-delay soon
expect_status 64 "$host_bin" --listen tls://127.0.0.1:0 --client-ca ca.pem
expect_status 64 "$host_bin" --listen tls://127.0.0.1:0 --store "$work/x.db"
expect_status 69 "$host_bin" --listen tls://127.0.0.1:0 --cert "$work/none.pem" --key "$work/none.key" --store "$work/x.db"
expect_status 66 "$host_bin" calls --store "$work/none.db"
expect_status 0 "$host_bin" --help

umask 022
"$host_bin" serve --listen tcp://127.0.0.1:0 --store "$work/claims.db" --log "$log" --answer-delay 10 &
host_pid=$!
wait_until 100 grep -qs 'listening on' "$log" || fail "the receiver did not start"
port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$log" | sed 's/.*://')
[ "$(stat -c %a "$work/claims.db")" = 600 ] || fail "the store is not mode 0600"
[ "$(stat -c %a "$log")" = 600 ] || fail "the log is not mode 0600"

mv "$log" "$log.1"
kill -HUP "$host_pid"
wait_until 100 grep -qs 'log reopened' "$log" || fail "SIGHUP did not reopen the log"
# logrotate's signal: the log alone, the configuration left as it is.
mv "$log" "$log.2"
kill -USR1 "$host_pid"
wait_until 100 grep -qs 'log reopened' "$log" || fail "SIGUSR1 did not reopen the log"
grep -q 'reloaded' "$log" && fail "SIGUSR1 reloaded the configuration"
python3 "$(dirname "$0")/host_callers.py" 127.0.0.1 "$port" 2 1 "$work/acks"
kill -TERM "$host_pid"
wait "$host_pid"
status=$?
[ "$status" = 0 ] || fail "SIGTERM ended the receiver with $status"

grep -q 'call 1: ended, complete (EOT)' "$log" || fail "no line for the call's end"
grep -q 'draining: no new calls' "$log" || fail "no line for the drain"
grep -q 'LINE 0000' "$log" "$log.1" && fail "claim text in the log"
[ "$(grep -cv '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T' "$log")" = 0 ] || fail "a log line without its time"

"$host_bin" calls --store "$work/claims.db" >"$work/calls" || fail "calls"
show_on_failure calls "$work/calls"
[ "$(grep -c ' complete ' "$work/calls")" = 2 ] || fail "not two complete calls"
expect_status 66 "$host_bin" export --call 9 --store "$work/claims.db"
expect_status 64 "$host_bin" export --store "$work/claims.db"
"$host_bin" export --call 1 --out "$work/call1.txt" --store "$work/claims.db" || fail "export"
[ "$(stat -c %a "$work/call1.txt")" = 600 ] || fail "the export is not mode 0600"
who=$(head -1 "$work/call1.txt" | grep -o 'CALLER [0-9]*')
sent=$(grep -c "$who" "$work/acks")
[ "$(tr -d '\r' <"$work/call1.txt" | grep -c "$who")" = "$sent" ] || fail "the export does not hold the $sent lines acknowledged"
echo "PASS"
