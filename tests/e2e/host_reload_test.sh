#!/usr/bin/env bash
# zantcomm-host's signals as systemd and an operator send them: SIGHUP during calls takes a renewed
# certificate for new handshakes while the calls up complete, says RELOADING=1 then READY=1, and
# refuses whole (at error, still serving) a file that does not parse, a store changed and a
# certificate that does not load; a listener added by a reload takes calls and one removed is shut;
# SIGTERM drains and a second SIGTERM, or SIGINT, cuts the calls up at once.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
python=/usr/bin/python3
[ -x $python ] || skip "python3 is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
peers="$(dirname "$0")"
err="$work/host.err"
notes="$work/notify"
conf="$work/host.conf"
show_on_failure "the receiver's log" "$err"
show_on_failure "the notifications" "$notes"

make_cert() {   # ORGANIZATION
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=$1/CN=localhost" -addext subjectAltName=DNS:localhost \
    -keyout "$work/$1.key" -out "$work/$1.pem" >/dev/null 2>&1 || fail "openssl cannot make a certificate"
}
make_cert old
make_cert renewed
cat "$work/old.pem" "$work/renewed.pem" >"$work/both.pem"
cp "$work/old.pem" "$work/host.pem"
cp "$work/old.key" "$work/host.key"
write_conf() {   # extra lines
  printf '%s\n' "listen = tls://127.0.0.1:0" "cert = $work/host.pem" "key = $work/host.key" "store = $work/claims.db" \
    "max-calls-per-peer = 100" "answer-delay = 20" "$@" >"$conf"
}
write_conf

$python "$peers/host_service_peer.py" notify "$work/notify.sock" "$notes" &
peer_pid=$!
wait_until 50 test -S "$work/notify.sock" || fail "no notify socket"
start() {
  : >"$err"
  NOTIFY_SOCKET="$work/notify.sock" "$host_bin" serve --config "$conf" 2>>"$err" &
  host_pid=$!
  wait_until 100 grep -qs 'listening on' "$err" || fail "the receiver did not start"
  port=$(grep -o 'listening on t[a-z]*://127.0.0.1:[0-9]*' "$err" | head -1 | sed 's/.*://')
}
long_calls() { $python "$peers/host_long_calls.py" 127.0.0.1 "$@" | tail -1 | cut -d' ' -f1-4,6; }
subject_now() {   # PORT
  openssl s_client -connect "127.0.0.1:$1" -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject
}
reloaded() {   # the Nth reload line, then the text it must hold
  wait_until 100 grep -q "$2" "$err" || fail "no '$2' after reload $1"
}

start
long_calls "$port" 20 4 "$work/both.pem" >"$work/calls" &
calls=$!
sleep 1
cp "$work/renewed.pem" "$work/host.pem"
cp "$work/renewed.key" "$work/host.key"
kill -HUP "$host_pid"
reloaded 1 'reloaded: new calls'
subject_now "$port" | grep -q 'O *= *renewed' || fail "a handshake after the reload met: $(subject_now "$port")"
wait "$calls"
[ "$(cat "$work/calls")" = "complete 20 cut 0 old" ] || fail "the calls across the reload: $(cat "$work/calls")"
grep -q '^RELOADING=1 MONOTONIC_USEC=[0-9]' "$notes" || fail "no RELOADING=1 with MONOTONIC_USEC"
[ "$(grep -A1 '^RELOADING=1' "$notes" | tail -1 | cut -d' ' -f1)" = READY=1 ] || fail "no READY=1 after RELOADING=1"

# Refused whole: the receiver serves on with what it had.
cp "$conf" "$work/good.conf"
while IFS='|' read -r bad why; do
  cp "$work/good.conf" "$conf"
  if [ "${bad%% *}" = key ]; then sed -i "s|^key = .*|$bad|" "$conf"; else echo "$bad" >>"$conf"; fi
  : >"$err"
  kill -HUP "$host_pid"
  reloaded "with '$bad'" "^error: reload refused, the configuration in use kept: .*$why"
  subject_now "$port" | grep -q 'O *= *renewed' || fail "a refused reload ($bad) changed the certificate"
done <<CASES
not an option line|not \`option = value\`
store = $work/other.db|--store changes only with a restart
key = $work/old.key|
CASES
cp "$work/good.conf" "$conf"

# A listener added is opened, the one removed shut.
old_port=$port
sed -i 's|^listen = .*|listen = tcp://127.0.0.1:0|' "$conf"
: >"$err"
kill -HUP "$host_pid"
reloaded 'with a new listener' 'reloaded: new calls'
grep -q "no longer listening on tls://127.0.0.1:$old_port" "$err" || fail "the removed listener is not said closed"
new_port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$err" | sed 's/.*://')
[ -n "$new_port" ] || fail "the added listener is not said open"
[ "$(long_calls "$new_port" 1 1)" = "complete 1 cut 0 -" ] || fail "no call on the added listener"
[ "$(long_calls "$old_port" 1 1 "$work/both.pem")" = "complete 0 cut 1 -" ] || fail "the removed listener still takes calls"
port=$new_port

# SIGTERM drains; a second SIGTERM cuts the calls up at once; SIGINT does from the start.
for second in TERM INT; do
  long_calls "$port" 5 30 >"$work/calls" &
  calls=$!
  sleep 2
  [ "$second" = TERM ] && kill -TERM "$host_pid" && wait_until 50 grep -q 'draining: no new calls; the 5 up' "$err"
  kill -"$second" "$host_pid"
  wait "$host_pid"
  status=$?
  host_pid=
  [ "$status" = 0 ] || fail "SIG$second ended the receiver with $status"
  wait "$calls"
  [ "$(cat "$work/calls")" = "complete 0 cut 5 -" ] || fail "after SIG$second: $(cat "$work/calls")"
  grep -q 'cutting the calls up now' "$err" || fail "no stop line after SIG$second"
  [ "$second" = TERM ] && start
done
"$host_bin" calls --store "$work/claims.db" --outcome cut-off --format csv | grep -c ',the receiver stopped,' >"$work/cut"
[ "$(cat "$work/cut")" = 10 ] || fail "$(cat "$work/cut") calls on record as cut by the stops, not 10"
echo "PASS"
