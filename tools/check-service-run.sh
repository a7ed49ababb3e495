#!/usr/bin/env bash
# The receiver's package at work, in a fresh Debian root (tools/check-service.sh makes its tarball):
# the receiver run as its unit runs it (its user and folder, the unit's ExecStart, its ExecReload for
# a reload, SIGTERM for a stop), its callers on this machine over loopback.
#   tools/check-service-run.sh PACKAGE.deb ROOT_TARBALL
# - `zantcomm-host calls` with no option lists the packaged store's calls;
# - an instance of the template unit keeps the store its file names, else its own folder's, and
#   `calls --instance NAME` finds it;
# - a certificate renewed and reloaded during 100 TLS calls: none cut, new handshakes see the new
#   one (openssl s_client), RELOADING=1 then READY=1 told;
# - on reload a configuration that does not parse, or that changes the store: refused, an error
#   logged, the receiver serving on;
# - a stop with 100 calls that need 20 s more: all complete and the stop takes about 20 s; calls
#   that need longer than the drain are cut at its end and recorded cut off;
# - logrotate takes the package's file.
# Needs root, python3 and openssl on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
tarball=$2
fail() { echo "check-service-run: $*" >&2; [ -n "${root:-}" ] && tail -30 "$root/tmp/host.err" >&2 2>/dev/null; exit 1; }
python=/usr/bin/python3
peers=tests/e2e
unit=/lib/systemd/system/zantcomm-host.service
conf=/etc/zantcomm-host/zantcomm-host.conf

root=$(mktemp -d)
host_pid= notify_pid=
cleanup() {
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  [ -n "$notify_pid" ] && kill "$notify_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$tarball"
in_root() { chroot "$root" "$@"; }
cp "$deb" "$root/tmp/zantcomm-host.deb"
in_root dpkg -i /tmp/zantcomm-host.deb >"$root/tmp/dpkg.log" 2>&1 || fail "dpkg -i fails: $(cat "$root/tmp/dpkg.log")"
[ "$(in_root stat -c '%U %G %a' $conf)" = "root zantcomm-host 640" ] ||
  fail "the configuration is $(in_root stat -c '%U %G %a' $conf), not 0640 root:zantcomm-host"
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
exec_reload=$(sed -n 's/^ExecReload=//p' "$root$unit")
[ -n "$exec_start" ] && [ -n "$exec_reload" ] || fail "the unit has no ExecStart= or no ExecReload="
in_root logrotate -d /etc/logrotate.d/zantcomm-host >"$root/tmp/logrotate.log" 2>&1 ||
  fail "logrotate refuses the package's file: $(cat "$root/tmp/logrotate.log")"

"$python" "$peers/host_service_peer.py" notify "$root/run/notify.sock" "$root/tmp/notify" &
notify_pid=$!
for _ in $(seq 50); do [ -S "$root/run/notify.sock" ] && break; sleep 0.1; done
chmod 0777 "$root/run/notify.sock"

# The unit's command line, as its user in its folder; the port is the one the log names.
port=
start() {   # [EXEC FOLDER]: the main unit's by default
  : >"$root/tmp/host.err"
  chroot --userspec=zantcomm-host:zantcomm-host "$root" env NOTIFY_SOCKET=/run/notify.sock \
    sh -c "cd ${2:-/var/lib/zantcomm-host} && exec ${1:-$exec_start}" 2>>"$root/tmp/host.err" &
  host_pid=$!
  for _ in $(seq 100); do grep -qs 'listening on' "$root/tmp/host.err" && break; sleep 0.1; done
  port=$(grep -o 'listening on t[a-z]*://127.0.0.1:[0-9]*' "$root/tmp/host.err" | head -1 | sed 's/.*://')
  [ -n "$port" ] || fail "the receiver did not start"
}
reload() {   # as systemctl reload runs ExecReload
  chroot --userspec=zantcomm-host:zantcomm-host "$root" env MAINPID="$host_pid" sh -c "$exec_reload" ||
    fail "ExecReload failed"
}
wait_log() {   # TEXT: within 10 s
  for _ in $(seq 100); do grep -q -- "$1" "$root/tmp/host.err" && return 0; sleep 0.1; done
  fail "no '$1' in the log"
}
took=
stop() {   # SIGTERM, as systemctl stop sends it; the seconds it took in $took
  local from status=0
  from=$(date +%s.%N)
  kill -TERM "$host_pid"
  wait "$host_pid" || status=$?
  [ "$status" = 0 ] || fail "the receiver ended with $status on SIGTERM"
  host_pid=
  took=$(awk -v a="$from" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}
set_conf() {   # the packaged file, its listener on a port of the system's choosing, and LINES
  sed -e 's|^listen = .*|listen = tcp://127.0.0.1:0|' "$root/usr/share/doc/zantcomm-host/examples/zantcomm-host.conf" \
    >"$root$conf"
  printf '%s\n' "$@" >>"$root$conf"
}
long_calls() { "$python" "$peers/host_long_calls.py" 127.0.0.1 "$port" "$@" | tail -1; }
served_one_call() {   # FRAMES [EXEC FOLDER]: the receiver started, one call of FRAMES, stopped
  start "${2:-}" "${3:-}"
  [ "$("$python" "$peers/host_service_peer.py" call 127.0.0.1 "$port" "$1")" = "$1" ] || fail "a call of $1 frames"
  wait_log 'call 1: ended'
  stop
}

# The verbs with no option, after a call the packaged configuration took.
set_conf
served_one_call 3
(cd "$root" && chroot . sh -c 'cd / && zantcomm-host calls --verbose') >"$root/tmp/calls" 2>"$root/tmp/calls.err" ||
  fail "zantcomm-host calls with no option: $(cat "$root/tmp/calls.err")"
grep -qE '^ +1 .* complete +3 +3 ' "$root/tmp/calls" || fail "calls does not list the packaged store's call: $(cat "$root/tmp/calls")"
grep -q "store /var/lib/zantcomm-host/claims.db (from $conf)" "$root/tmp/calls.err" ||
  fail "--verbose: $(cat "$root/tmp/calls.err")"

# An instance of the template unit: the store its file names, else the one in its own folder
# (made as StateDirectory= makes it).
template=/lib/systemd/system/zantcomm-host@.service
exec_second=$(sed -n 's/^ExecStart=//p' "$root$template" | sed 's/%i/second/g')
folder_second=$(sed -n 's/^WorkingDirectory=//p' "$root$template" | sed 's/%i/second/g')
install -d -m 0700 "$root$folder_second"
in_root chown zantcomm-host:zantcomm-host "$folder_second"
printf 'listen = tcp://127.0.0.1:0\n' >"$root/etc/zantcomm-host/second.conf"
served_one_call 2 "$exec_second" "$folder_second"
[ -f "$root$folder_second/claims.db" ] || fail "the instance whose file names no store kept none in $folder_second"
printf 'listen = tcp://127.0.0.1:0\nstore = /var/lib/zantcomm-host/named.db\n' >"$root/etc/zantcomm-host/second.conf"
served_one_call 1 "$exec_second" "$folder_second"
[ -f "$root/var/lib/zantcomm-host/named.db" ] || fail "the instance did not take the store its file names"
[ "$(in_root zantcomm-host calls --instance second --format csv | tail -n +2 | cut -d, -f9)" = 1 ] ||
  fail "calls --instance second does not list the one call of the store its file names"

# Certificates for localhost, an old and a renewed one, readable by the service's group.
certs=$root/etc/zantcomm-host
make_cert() {   # ORGANIZATION
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=$1/CN=localhost" -addext subjectAltName=DNS:localhost \
    -keyout "$certs/$1.key" -out "$certs/$1.pem" >/dev/null 2>&1 || fail "openssl cannot make a certificate"
  in_root chgrp zantcomm-host "/etc/zantcomm-host/$1.key" "/etc/zantcomm-host/$1.pem"
  chmod 0640 "$certs/$1.key" "$certs/$1.pem"
}
make_cert old
make_cert renewed
cat "$certs/old.pem" "$certs/renewed.pem" >"$root/tmp/both.pem"
cp -p "$certs/old.pem" "$certs/host.pem"
cp -p "$certs/old.key" "$certs/host.key"
tls_conf=("cert = /etc/zantcomm-host/host.pem" "key = /etc/zantcomm-host/host.key" "max-calls-per-peer = 200")
set_conf "${tls_conf[@]}"
sed -i 's|^listen = .*|listen = tls://127.0.0.1:0|' "$root$conf"
start
: >"$root/tmp/notify"
long_calls 100 8 "$root/tmp/both.pem" >"$root/tmp/reload-calls" &
calls_pid=$!
sleep 3
cp -p "$certs/renewed.pem" "$certs/host.pem.new" && mv "$certs/host.pem.new" "$certs/host.pem"
cp -p "$certs/renewed.key" "$certs/host.key.new" && mv "$certs/host.key.new" "$certs/host.key"
reload
wait_log 'reloaded'
subject=$(openssl s_client -connect "127.0.0.1:$port" -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject)
grep -q 'O *= *renewed' <<<"$subject" || fail "a handshake after the reload met '$subject'"
wait "$calls_pid"
[ "$(cut -d' ' -f1-4 "$root/tmp/reload-calls")" = "complete 100 cut 0" ] ||
  fail "the calls across the reload: $(cat "$root/tmp/reload-calls")"
grep -q '^RELOADING=1' "$root/tmp/notify" || fail "no RELOADING=1 told"
[ "$(grep -A1 '^RELOADING=1' "$root/tmp/notify" | grep -c '^READY=1')" -ge 1 ] || fail "no READY=1 after RELOADING=1"
echo "check-service-run: a reload during 100 TLS calls: $(cat "$root/tmp/reload-calls"); a new handshake: $subject"

# A configuration that cannot be applied live: refused whole, said at error, still serving.
cp "$root$conf" "$root/tmp/good.conf"
echo 'not an option line' >>"$root$conf"
reload
wait_log 'error: reload refused'
sed -i 's|^store = .*|store = /var/lib/zantcomm-host/other.db|' "$root/tmp/good.conf"
cp "$root/tmp/good.conf" "$root$conf"
reload
wait_log 'store changes only with a restart'
[ "$(long_calls 1 1 "$root/tmp/both.pem" | cut -d' ' -f1-4)" = "complete 1 cut 0" ] || fail "no call after refused reloads"
stop

stop_during() {   # CALLS SECONDS OUT: a stop 3 s into CALLS calls of SECONDS each
  start
  long_calls "$1" "$2" >"$3" &
  local calls_pid=$!
  sleep 3
  stop
  wait "$calls_pid"
}

# A stop drains: 100 calls that need about 20 s more all complete, and the stop waits for them.
set_conf "max-calls-per-peer = 200"
stop_during 100 22 "$root/tmp/drain-calls"
[ "$(cut -d' ' -f1-4 "$root/tmp/drain-calls")" = "complete 100 cut 0" ] || fail "the calls across the stop: $(cat "$root/tmp/drain-calls")"
awk -v t="$took" 'BEGIN { exit !(t >= 15 && t < 60) }' || fail "the drained stop took $took s"
echo "check-service-run: a stop with 100 calls 20 s from their end: $(cat "$root/tmp/drain-calls") in $took s"

# Calls longer than the drain: cut at its end, and on record as cut off by the stop.
set_conf "max-calls-per-peer = 200" "drain-seconds = 3"
stop_during 10 30 "$root/tmp/cut-calls"
[ "$(cut -d' ' -f1-4 "$root/tmp/cut-calls")" = "complete 0 cut 10" ] || fail "the calls past the drain: $(cat "$root/tmp/cut-calls")"
awk -v t="$took" 'BEGIN { exit !(t >= 2.5 && t < 12) }' || fail "a stop with a 3 s drain took $took s"
cut_off=$(in_root zantcomm-host calls --outcome cut-off --format csv | grep -c ',the receiver stopped,' || true)
[ "$cut_off" = 10 ] || fail "$cut_off calls on record as cut off by the stop, not 10"
echo "check-service-run: 10 calls past a 3 s drain: cut and recorded in $took s"
echo "check-service-run: the verbs, the reload, the drain and logrotate are right"
