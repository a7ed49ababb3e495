#!/usr/bin/env bash
# The receiver killed with SIGKILL at random moments of many calls, and started again each time:
# every line a caller received an ACK for is in the store afterwards. Nothing acknowledged is lost.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
command -v python3 >/dev/null || skip "python3 is not installed"
callers="$(dirname "$0")/host_callers.py"
store="$work/claims.db"
log="$work/host.log"
show_on_failure "the receiver's log" "$log"

start_host() {   # port
  "$host_bin" serve --listen "tcp://127.0.0.1:$1" --store "$store" --answer-delay 20 --max-calls-per-peer 100 2>>"$log" &
  host_pid=$!
}
started_times() { [ "$(grep -c 'listening on' "$log")" -gt "$1" ]; }
listening_port() { grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$log" | tail -1 | sed 's/.*://'; }

start_host 0
wait_until 100 grep -q 'listening on' "$log" || fail "the receiver did not start"
port=$(listening_port)

python3 "$callers" 127.0.0.1 "$port" 20 12 "$work/acks" &
callers_pid=$!
for kill in 1 2 3 4 5 6; do
  sleep "0.$((RANDOM % 9 + 1))"
  kill -KILL "$host_pid"
  wait "$host_pid" 2>/dev/null
  start_host "$port"
  wait_until 100 started_times "$kill" || fail "the receiver did not start again ($kill)"
done
wait "$callers_pid"
kill -TERM "$host_pid"
wait "$host_pid"
status=$?
[ "$status" = 0 ] || fail "the receiver ended with status $status after SIGTERM"

acked=$(sort -u "$work/acks" | wc -l)
[ "$acked" -gt 100 ] || fail "only $acked lines acknowledged: the callers did not get going"
"$host_bin" calls --store "$store" >"$work/calls" || fail "calls"
show_on_failure "calls" "$work/calls"
: >"$work/stored"
for call in $(awk 'NR > 1 { print $1 }' "$work/calls"); do
  "$host_bin" export --call "$call" --resends keep --store "$store" | tr -d '\r' >>"$work/stored" || fail "export $call"
done
sort -u "$work/stored" >"$work/stored.sorted"
missing=$(sort -u "$work/acks" | comm -23 - "$work/stored.sorted" | wc -l)
[ "$missing" = 0 ] || fail "$missing acknowledged line(s) not in the store, e.g. $(sort -u "$work/acks" | comm -23 - "$work/stored.sorted" | head -1)"
grep -q 'left open by an earlier run recorded as cut off' "$log" || fail "the calls cut by the kills were not recorded as cut off"
grep -q ' open ' "$work/calls" && fail "a call is still open in the store"
echo "PASS: $acked acknowledged lines over 6 kills, every one in the store"
