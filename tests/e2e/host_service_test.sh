#!/usr/bin/env bash
# zantcomm-host as a service meets it: READY=1 and STOPPING=1 on a NOTIFY_SOCKET, log lines with
# the journal's priorities, /metrics read by Prometheus's own parser and moving with a call, a
# connect-and-close counted as a probe and never a row, /healthz 503 while the store cannot write
# (a file-size limit put on the running receiver) and 200 once it can again.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
python=/usr/bin/python3   # Debian's modules load in Debian's python
$python -c 'import prometheus_client' 2>/dev/null || skip "no prometheus_client (Debian package python3-prometheus-client)"
command -v prlimit >/dev/null || skip "no prlimit (Debian package util-linux)"
peer_script="$(dirname "$0")/host_service_peer.py"
peer() { $python "$peer_script" "$@"; }
log="$work/host.log"
err="$work/host.err"
notes="$work/notify"
store="$work/claims.db"
show_on_failure "the receiver's log" "$log"
show_on_failure "the receiver's standard error" "$err"
show_on_failure "the notifications" "$notes"

$python "$peer_script" notify "$work/notify.sock" "$notes" &
peer_pid=$!
wait_until 50 test -S "$work/notify.sock" || fail "no notify socket"
# Standard error is the journal's stream when JOURNAL_STREAM names it, as systemd does.
: >"$err"
NOTIFY_SOCKET="$work/notify.sock" JOURNAL_STREAM="$(stat -c %d:%i "$err")" \
  "$host_bin" serve --listen tcp://127.0.0.1:0 --store "$store" --metrics tcp://127.0.0.1:0 \
  --answer-delay 10 --log-level debug 2>>"$err" &
host_pid=$!
wait_until 100 grep -qs 'READY=1' "$notes" || fail "no READY=1"
grep -q '^<6>listening on tcp://127.0.0.1:' "$err" || fail "the listening line is not at info (<6>) for the journal"
port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$err" | sed 's/.*://')
metrics=$(grep -o 'metrics on tcp://127.0.0.1:[0-9]*' "$err" | sed 's/.*tcp:/http:/')
[ -n "$port" ] && [ -n "$metrics" ] || fail "no ports in the log"

sample() { grep -F "$1 " "$work/scrape" | awk '{ print $2 }'; }
peer scrape "$metrics/metrics" >"$work/scrape" || fail "/metrics does not parse as the Prometheus text format"
show_on_failure "the last scrape" "$work/scrape"
for name in 'zantcomm_host_calls_total{outcome="complete"}' 'zantcomm_host_frames_stored_total{}' 'zantcomm_host_naks_total{}' \
            'zantcomm_host_possible_resends_total{}' 'zantcomm_host_calls_up{}' 'zantcomm_host_refused_total{reason="max_calls"}' \
            'zantcomm_host_commit_seconds_bucket{le="+Inf"}' 'zantcomm_host_frames_per_commit_count{}' 'zantcomm_host_store_up{}' \
            'zantcomm_host_probes_total{}'; do
  [ -n "$(sample "$name")" ] || fail "no $name in /metrics"
done
[ "$(sample 'zantcomm_host_store_up{}')" = 1 ] || fail "the store is not up"

[ "$(peer call 127.0.0.1 "$port" 5)" = 5 ] || fail "the call did not get its 5 ACKs"
peer probe 127.0.0.1 "$port"
wait_until 50 grep -q 'a probe, not recorded' "$err" || fail "no debug line for the probe"
grep -q '^<7>connection from 127.0.0.1:[0-9]* on tcp://127.0.0.1:[0-9]* closed before its first byte' "$err" ||
  fail "the probe is not logged at debug (<7>)"
wait_until 50 grep -q 'call 1: ended' "$err" || fail "the call did not end"
peer scrape "$metrics/metrics" >"$work/scrape" || fail "/metrics does not parse after a call"
[ "$(sample 'zantcomm_host_calls_total{outcome="complete"}')" = 1 ] || fail "the complete call is not counted"
[ "$(sample 'zantcomm_host_frames_stored_total{}')" = 5 ] || fail "the 5 frames stored are not counted"
[ "$(sample 'zantcomm_host_probes_total{}')" = 1 ] || fail "the probe is not counted"
[ "$(sample 'zantcomm_host_frames_per_commit_sum{}')" = 5 ] || fail "the frames per commit do not add up to 5"

peer get "$metrics/healthz" >"$work/health"
[ "$(head -1 "$work/health")" = 200 ] || fail "/healthz is not 200 while the store writes: $(cat "$work/health")"
[ "$(peer status "$metrics/nothing")" = 404 ] || fail "an unknown path is not 404"

# No write can reach past the file's first byte now: the next commit fails, as on a full disk.
# (The log's own lines are lost meanwhile: its file is under the same limit.)
prlimit --pid "$host_pid" --fsize=1: || fail "prlimit"
[ "$(peer call 127.0.0.1 "$port" 1)" = 0 ] || fail "a frame got its ACK though the store could not write it"
peer get "$metrics/healthz" >"$work/health"
show_on_failure "/healthz" "$work/health"
[ "$(head -1 "$work/health")" = 503 ] || fail "/healthz is not 503 while the store fails"
grep -q 'the store takes no writes: ' "$work/health" || fail "/healthz gives no reason"
peer scrape "$metrics/metrics" >"$work/scrape" || fail "/metrics does not parse while the store fails"
[ "$(sample 'zantcomm_host_store_up{}')" = 0 ] || fail "store_up is not 0 while the store fails"
prlimit --pid "$host_pid" --fsize=unlimited: || fail "prlimit"
healthy() { [ "$(peer status "$metrics/healthz")" = 200 ]; }
wait_until 50 healthy || fail "/healthz did not come back to 200 once the store could write"
wait_until 50 grep -q '^<[56]>store: writing again' "$err" || fail "no line for the store writing again"

kill -TERM "$host_pid"
wait "$host_pid"
status=$?
host_pid=
[ "$status" = 0 ] || fail "SIGTERM ended the receiver with $status"
grep -q 'STOPPING=1' "$notes" || fail "no STOPPING=1 on SIGTERM"
[ "$(grep -c 'STOPPING=1' "$notes")" = 1 ] || fail "STOPPING=1 more than once"
grep -v '^<[3-7]>' "$err" && fail "a line without its priority for the journal"

"$host_bin" calls --format csv --store "$store" >"$work/calls" || fail "calls"
show_on_failure "calls" "$work/calls"
[ "$(tail -n +2 "$work/calls" | wc -l)" = 2 ] || fail "not two calls (the probe must leave no row)"
grep -q ',cut-off,the store failed,' "$work/calls" || fail "the call that met the failing store is not recorded cut off"
grep -q '127.0.0.1:'"$port"',127.0.0.1:[0-9]*,,.*,complete,EOT,5,5,0,0' "$work/calls" || fail "the first call's row"
echo "PASS"
