#!/usr/bin/env bash
# Many copies of the real program at once, each through its network modem over TLS (by host name)
# to one real receiver, as the carrier meets them on a busy morning: every program says it
# transferred its file, and the store holds each file whole, in order, in one complete call.
# ZANTCOMM_SWARM sets how many (default: 200, fewer on a machine of few cores).
# Usage: host_swarm_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
host_bin="${ZANTCOMM_HOST:-$(dirname "$zantcomm")/src/host/zantcomm-host}"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $zantcomm"
command -v openssl >/dev/null || skip "openssl is not installed (Debian package openssl)"
command -v python3 >/dev/null || skip "python3 is not installed"
"$zantcomm" --help 2>&1 | grep -q 'tls://' || skip "this zantcomm has no network modem (tls:// not in --help)"

# Each program is a process paced by its own line: about 14 a core keep to their pace here.
count=${ZANTCOMM_SWARM:-$(($(nproc) * 14 < 200 ? $(nproc) * 14 : 200))}
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/host.key" -out "$work/host.pem" \
  >/dev/null 2>&1 || fail "openssl could not make the certificate"

# Each program its own folder and claims file, its lines its own, so that a line in the wrong
# call, or lost, or changed, shows.
python3 - "$work" "$count" <<'PY'
import os, sys
work, count = sys.argv[1], int(sys.argv[2])
for p in range(count):
    d = os.path.join(work, "run%03d" % p)
    os.mkdir(d)
    lines = [("CLM%03d%02d PRACTICE %03d LINE %02d %s" % (p, i, p, i, "X" * (i * 7 % 60))).rstrip() for i in range(8)]
    with open(os.path.join(d, "CLAIMS.TXT"), "wb") as f:
        f.write(b"".join(l.encode() + b"\r\n" for l in lines) + b"\x1a")
    with open(os.path.join(d, "expected"), "w") as f:
        f.write("".join(l + "\n" for l in lines))
PY
for d in "$work"/run*; do write_config "$d" "1,9600,8,1,N" 0 5550142; done

log="$work/host.log"
show_on_failure "the receiver's log (its end)" "$work/host.log.tail"
# Every program calls from 127.0.0.1: one address, so its share is lifted for the test.
"$host_bin" serve --listen tls://127.0.0.1:0 --cert "$work/host.pem" --key "$work/host.key" \
  --store "$work/claims.db" --max-calls-per-peer "$count" --log "$log" &
host_pid=$!
wait_until 100 grep -q 'listening on' "$log" || fail "the receiver did not start"
port=$(grep -o 'listening on tls://127.0.0.1:[0-9]*' "$log" | sed 's/.*://')

python3 "$(dirname "${BASH_SOURCE[0]}")/program_swarm.py" 240 "$zantcomm" "$work"/run* -- \
  --com1 "tls://localhost:$port" --ca "$work/host.pem" --sound off --exit-status detailed >"$work/statuses"
kill -TERM "$host_pid"
wait "$host_pid"
host_pid=
tail -40 "$log" >"$work/host.log.tail"
show_on_failure "the programs that did not transfer" "$work/failed"
awk '$2 != 0' "$work/statuses" >"$work/failed"
[ -s "$work/failed" ] && fail "$(wc -l <"$work/failed") of $count program(s) did not transfer their file"

"$host_bin" calls --store "$work/claims.db" >"$work/calls" || fail "calls"
show_on_failure "calls" "$work/calls"
complete=$(awk 'NR > 1 && $4 == "complete"' "$work/calls" | wc -l)
[ "$complete" = "$count" ] || fail "$complete complete call(s) for $count programs"
for call in $(awk 'NR > 1 { print $1 }' "$work/calls"); do
  "$host_bin" export --call "$call" --resends keep --store "$work/claims.db" | tr -d '\r' >"$work/call$call" || fail "export $call"
  program=$(head -c 6 "$work/call$call" | sed 's/^CLM//')
  [ -f "$work/run$program/expected" ] || fail "call $call holds no program's lines"
  cmp -s "$work/run$program/expected" "$work/call$call" || fail "call $call does not hold program $program's file whole"
  mv "$work/run$program/expected" "$work/run$program/stored"
done
left=$(ls "$work"/run*/expected 2>/dev/null | wc -l)
[ "$left" = 0 ] || fail "$left program(s) have no call holding their file"
echo "PASS: $count programs at once over TLS, every file whole in its own complete call"
