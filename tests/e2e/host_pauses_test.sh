#!/usr/bin/env bash
# The real program, unattended, with the pauses its ZANTCOMM.CFG may ask before the lone CR (0,
# 45 and 99 s), to receivers run with their default deadlines: over tcp://, over tls://, and
# behind Debian's HAProxy with send-proxy (its client timeout above the receiver's 120 s, as the
# README's example). All nine at once, in real time: each ends "File Transferred." with every
# claim stored. Meanwhile `openssl s_client` connects and closes 100 times: 100 probes, no row.
# Usage: host_pauses_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
host_bin="${ZANTCOMM_HOST:-$(dirname "$zantcomm")/src/host/zantcomm-host}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
python=/usr/bin/python3
[ -x "$host_bin" ] || skip "no zantcomm-host next to $zantcomm"
[ -x "$python" ] || skip "python3 is not installed"
command -v openssl >/dev/null || skip "openssl is not installed (Debian package openssl)"
command -v setsid >/dev/null || skip "no setsid (Debian package util-linux)"
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$haproxy" ] || skip "haproxy is not installed (Debian package haproxy)"
"$zantcomm" --help 2>&1 | grep -q 'tls://' || skip "this zantcomm has no network modem (tls:// not in --help)"
home="$work/home"
mkdir -p "$home"
pauses="0 45 99"
claims=5
runs=$(wc -w <<<"$pauses")   # calls over each way

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/host.key" -out "$work/host.pem" 2>/dev/null ||
  fail "openssl could not make the certificate"
free_port() { $python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
scrape() { $python -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$1"; }
sample() { grep "^$2 " <<<"$1" | awk '{ print $2 }'; }

# The receivers, with no option of their deadlines nor of their limits: a receiver a way, for the
# three calls of each come from one address, within its default share of 4.
receivers=()
receiver() {   # name scheme options...
  local name=$1 scheme=$2
  shift 2
  "$host_bin" serve --listen "$scheme://127.0.0.1:0" --store "$work/$name.db" --log "$work/$name.log" "$@" &
  receivers+=($!)
  show_on_failure "the receiver $name" "$work/$name.log"
  wait_until 100 grep -qs "listening on $scheme" "$work/$name.log" || fail "the receiver $name did not start"
  grep -o "listening on $scheme://127.0.0.1:[0-9]*" "$work/$name.log" | sed 's/.*://' >"$work/$name.port"
}
trap 'kill "${receivers[@]}" 2>/dev/null; cleanup' EXIT
metrics_port=$(free_port)
receiver tcp tcp
receiver tls tls --cert "$work/host.pem" --key "$work/host.key" --metrics "tcp://127.0.0.1:$metrics_port"
receiver haproxy tcp --proxy-protocol --proxy-from 127.0.0.1/32
plain=$(cat "$work/tcp.port")
tls=$(cat "$work/tls.port")
behind=$(cat "$work/haproxy.port")
front=$(free_port)
cat >"$work/haproxy.cfg" <<CFG
defaults
  mode tcp
  timeout connect 5s
  timeout client 150s
  timeout server 150s
frontend claims
  bind 127.0.0.1:$front
  default_backend receivers
backend receivers
  server r1 127.0.0.1:$behind send-proxy check check-send-proxy inter 1s
CFG
"$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
peer_pid=$!
show_on_failure "HAProxy's output" "$work/haproxy.out"

run() {   # name target options...
  local dir="$work/$1" pause=$2
  shift 2
  mkdir -p "$dir" && mkdir -m 0700 "$dir/state"
  write_config "$dir" 1,9600,8,1,N "$pause" 555-0142
  $python -c 'import sys; open(sys.argv[1], "wb").write(b"".join(b"CLAIM %d OF A PAUSE OF %s\r\n" % (n, sys.argv[2].encode()) for n in range(1, int(sys.argv[3]) + 1)))' \
    "$dir/CLAIMS.TXT" "$pause" "$claims"
  show_on_failure "the run $dir" "$dir/log"
  (
    cd "$dir" || exit
    setsid env -i PATH="$PATH" HOME="$home" "$zantcomm" --unattended --log "$dir/log" --state-dir "$dir/state" "$@" \
      </dev/null >"$dir/stdout" 2>"$dir/stderr"
    echo $? >"$dir/status.tmp" && mv "$dir/status.tmp" "$dir/status"
  ) &
}
for pause in $pauses; do
  run "tcp-$pause" "$pause" --com1 "tcp://127.0.0.1:$plain"
  run "tls-$pause" "$pause" --com1 "tls://localhost:$tls" --ca "$work/host.pem"
  run "haproxy-$pause" "$pause" --com1 "tcp://127.0.0.1:$front"
done

for pause in $pauses; do
  for way in tcp tls haproxy; do
    dir="$work/$way-$pause"
    wait_until 1500 test -s "$dir/status" || fail "$dir: the run did not end"
    [ "$(cat "$dir/status")" = 0 ] || fail "$dir: exit status $(cat "$dir/status"), not 0 (transferred)"
    grep -q 'File Transferred.' "$dir/log" || fail "$dir: no 'File Transferred.' in its log"
  done
done
# s_client's connect-and-close, a hundred times: each a probe, none a call.
scraped() { sample "$(scrape "http://127.0.0.1:$metrics_port/metrics")" "$1"; }
before=$(scraped zantcomm_host_probes_total)
for i in $(seq 100); do
  openssl s_client -connect "127.0.0.1:$tls" -servername localhost </dev/null >/dev/null 2>&1
done
probed() { [ "$(scraped zantcomm_host_probes_total)" = $((before + 100)) ]; }
wait_until 50 probed || fail "$(($(scraped zantcomm_host_probes_total) - before)) probes counted for 100 s_client connections"
kill -TERM "${receivers[@]}"
wait "${receivers[@]}"
receivers=()

for way in tcp tls haproxy; do
  "$host_bin" calls --format csv --store "$work/$way.db" >"$work/$way.calls" || fail "calls over $way"
  show_on_failure "the calls over $way" "$work/$way.calls"
  [ "$(tail -n +2 "$work/$way.calls" | wc -l)" = "$runs" ] || fail "not $runs calls over $way (probes and checks leave no row)"
  [ "$(grep -c ",complete,EOT,$claims,$claims," "$work/$way.calls")" = "$runs" ] ||
    fail "over $way: not $runs complete calls of $claims claims, all acknowledged"
  for call in $(seq "$runs"); do "$host_bin" export --call "$call" --store "$work/$way.db" | tr -d '\r'; done >"$work/$way.exported"
  for pause in $pauses; do
    [ "$(grep -c "OF A PAUSE OF $pause\$" "$work/$way.exported")" = "$claims" ] || fail "over $way: not every claim of the pause of $pause s"
  done
done
echo "PASS: pauses of $pauses s over tcp://, tls:// and HAProxy transferred with default deadlines; 100 s_client probes, no row"
