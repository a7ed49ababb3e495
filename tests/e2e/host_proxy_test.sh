#!/usr/bin/env bash
# zantcomm-host behind Debian's HAProxy in TCP mode: with --proxy-protocol a call through
# send-proxy (v1, a tcp:// listener) and through send-proxy-v2 (before TLS, a tls:// listener)
# is recorded with the caller's own address, not the balancer's; HAProxy's health checks (a
# header, then a close) are probes and leave no row; a connection without a valid header is
# refused, logged, and not recorded.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
python=/usr/bin/python3
[ -x $python ] || skip "python3 is not installed"
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$haproxy" ] || skip_server "haproxy is not installed (Debian package haproxy)"
command -v openssl >/dev/null || skip "openssl is not installed"
peer_script="$(dirname "$0")/host_service_peer.py"
peer() { $python "$peer_script" "$@"; }
log="$work/host.log"
store="$work/claims.db"
show_on_failure "the receiver's log" "$log"
show_on_failure "HAProxy's output" "$work/haproxy.out"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/host.key" -out "$work/host.pem" 2>/dev/null ||
  fail "openssl could not make the certificate"
"$host_bin" serve --proxy-protocol --proxy-from 127.0.0.1/32 --listen tcp://127.0.0.1:0 --listen tls://127.0.0.1:0 --cert "$work/host.pem" \
  --key "$work/host.key" --store "$store" --log "$log" --log-level debug --answer-delay 10 &
host_pid=$!
wait_until 100 grep -qs 'listening on tls' "$log" || fail "the receiver did not start"
plain=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$log" | sed 's/.*://')
tls=$(grep -o 'listening on tls://127.0.0.1:[0-9]*' "$log" | sed 's/.*://')

free_port() { $python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
front_plain=$(free_port)
front_tls=$(free_port)
cat >"$work/haproxy.cfg" <<CFG
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend plain
  bind 127.0.0.1:$front_plain
  default_backend receiver_plain
backend receiver_plain
  server receiver 127.0.0.1:$plain send-proxy check check-send-proxy inter 200ms
frontend tls
  bind 127.0.0.1:$front_tls
  default_backend receiver_tls
backend receiver_tls
  server receiver 127.0.0.1:$tls send-proxy-v2 check check-send-proxy inter 200ms
CFG
"$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
peer_pid=$!
wait_until 100 grep -q 'a probe, not recorded' "$log" || fail "HAProxy's checks never reached the receiver"
wait_until 100 grep -q "on tls://127.0.0.1:$tls closed before its first byte: a probe" "$log" || fail "no check on the TLS listener"

# Each caller from an address of its own on the loopback, which only the header can carry.
[ "$(peer call 127.0.0.1 "$front_plain" 3 127.0.0.7)" = 3 ] || fail "the call through send-proxy did not get its ACKs"
[ "$(peer tlscall 127.0.0.1 "$front_tls" 2 127.0.0.8 "$work/host.pem")" = 2 ] ||
  fail "the TLS call through send-proxy-v2 did not get its ACKs"
peer send 127.0.0.1 "$plain" '\rA claim without a header'
peer send 127.0.0.1 "$plain" 'PROXY TCP4 10.0.0.1 10.0.0.2 1234\r\n\r'
refused_twice() { [ "$(grep -c 'refused: PROXY header' "$log")" = 2 ]; }
wait_until 50 refused_twice || fail "the calls without a valid header were not refused"
grep -q 'refused: PROXY header: none where one was expected; not recorded' "$log" || fail "no reason for the missing header"
grep -q 'refused: PROXY header: v1 not PROXY TCP4' "$log" || fail "no reason for the bad v1 header"
grep -q ' warning connection from 127.0.0.1:[0-9]* on tcp://127.0.0.1:[0-9]* refused: PROXY' "$log" ||
  fail "a refused header is not logged as a warning"

kill -TERM "$host_pid"
wait "$host_pid"
host_pid=
"$host_bin" calls --format csv --store "$store" >"$work/calls" || fail "calls"
show_on_failure calls "$work/calls"
[ "$(tail -n +2 "$work/calls" | wc -l)" = 2 ] || fail "not the two calls alone (checks and refused headers leave no row)"
grep -q "^1,tcp://127.0.0.1:$plain,127.0.0.7:[0-9]*,,.*,complete,EOT,3,3," "$work/calls" ||
  fail "the call through send-proxy does not carry the caller's address"
grep -q "^2,tls://127.0.0.1:$tls,127.0.0.8:[0-9]*,,.*,complete,EOT,2,2," "$work/calls" ||
  fail "the TLS call through send-proxy-v2 does not carry the caller's address"
echo "PASS"
