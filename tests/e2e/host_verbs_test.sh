#!/usr/bin/env bash
# The receiver's verbs as a script meets them: options as --opt=value and --opt value alike, a
# --help for every verb, the configuration file with the command line winning over it, calls
# filtered and as a table of 80 columns, JSON and CSV that Python's own parsers read, export as
# JSON lines and CSV, an online backup of a live store (mode 0600, whole; a failed one names the
# file asked for), the verbs finding the service's configuration or an instance's with no option,
# a password in a file others may read refused, and the verbs reading
# a store on a shelf that nobody can write without changing a byte of it.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
python=/usr/bin/python3
[ -x $python ] || skip "python3 is not installed"
command -v sqlite3 >/dev/null || skip "sqlite3 is not installed"
peer() { $python "$(dirname "$0")/host_service_peer.py" "$@"; }
store="$work/claims.db"
log="$work/host.log"
show_on_failure "the receiver's log" "$log"
show_on_failure "the last output" "$work/out"

expect_status() {   # status, then the command
  local want=$1
  shift
  "$@" >"$work/out" 2>&1
  local got=$?
  [ "$got" = "$want" ] || fail "'$*' ended with $got, not $want"
}
for verb in serve calls export backup; do
  expect_status 0 "$host_bin" "$verb" --help
  head -1 "$work/out" | grep -q "^usage: zantcomm-host .*$verb" || fail "$verb --help does not show its usage"
  expect_status 64 "$host_bin" "$verb" --no-such-option
  grep -q "zantcomm-host $verb --help" "$work/out" || fail "$verb's usage error does not say where the help is"
done
expect_status 64 "$host_bin" calls --format=yaml
expect_status 64 "$host_bin" calls --since yesterday
expect_status 64 "$host_bin" calls --outcome lost
expect_status 64 "$host_bin" export --format lines
expect_status 64 "$host_bin" backup
expect_status 64 "$host_bin" serve --listen
expect_status 64 "$host_bin" serve --proxy-protocol=yes --listen tcp://127.0.0.1:0

# A clear-text listener other machines can reach is said once at the start; loopback is not.
"$host_bin" serve --listen tcp://0.0.0.0:0 --listen tcp://127.0.0.1:0 --store "$work/warn.db" 2>"$work/warn.log" &
host_pid=$!
wait_until 100 grep -qs 'listening on tcp://127' "$work/warn.log" || fail "the receiver on 0.0.0.0 did not start"
kill -TERM "$host_pid"
wait "$host_pid"
host_pid=
show_on_failure "the clear-text receiver's log" "$work/warn.log"
[ "$(grep -c 'clear text' "$work/warn.log")" = 1 ] || fail "not one clear-text warning"
grep -q '^warning: tcp://0.0.0.0:[0-9]* takes claims in clear text' "$work/warn.log" || fail "the warning does not name the listener"

# The configuration file: its store and log, but the command line's listener and delay win.
cat >"$work/host.conf" <<CONF
# a comment, then a blank line

listen = tcp://127.0.0.1:1
store = $store
log = $log
answer-delay = 60000
log-level = debug
CONF
printf 'listen = tcp://127.0.0.1:0\nbogus = 1\n' >"$work/bad.conf"
expect_status 64 "$host_bin" serve --config "$work/bad.conf"
grep -q "bad.conf:2: no option bogus" "$work/out" || fail "a bad line is not named with its file and number"
"$host_bin" --config="$work/host.conf" --listen=tcp://127.0.0.1:0 --answer-delay=5 &
host_pid=$!
wait_until 100 grep -qs 'listening on' "$log" || fail "the receiver did not start from its configuration"
grep -q 'listening on tcp://127.0.0.1:1$' "$log" && fail "the configuration's listener was taken beside the command line's"
port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$log" | sed 's/.*://')
[ "$(peer call 127.0.0.1 "$port" 4)" = 4 ] || fail "the first call"
[ "$(peer call 127.0.0.1 "$port" 2)" = 2 ] || fail "the second call"
peer send 127.0.0.1 "$port" '\r\x04'
wait_until 50 grep -q 'call 3: ended' "$log" || fail "the third call did not end"

# Backup while the receiver serves the store.
expect_status 0 "$host_bin" backup --config "$work/host.conf" --to "$work/copy.db"
[ "$(stat -c %a "$work/copy.db")" = 600 ] || fail "the backup is not mode 0600"
[ "$(sqlite3 "$work/copy.db" 'PRAGMA integrity_check')" = ok ] || fail "the backup is not whole"
[ "$(sqlite3 "$work/copy.db" 'SELECT COUNT(*) FROM claims')" = 6 ] || fail "the backup does not hold the 6 claims"
[ -e "$work/copy.db-wal" ] && fail "the backup is not one file"
ls "$work" | grep -q partial && fail "the backup left a partial file"
expect_status 74 "$host_bin" backup --store "$store" --to "$work/no/such/folder/copy.db"
grep -q "no/such/folder/copy.db: " "$work/out" || fail "a failed backup does not name the file asked for"
grep -q partial "$work/out" && fail "a failed backup names its scratch file"
kill -TERM "$host_pid"
wait "$host_pid"
host_pid=

"$host_bin" calls --store="$store" >"$work/table" || fail "calls"
# The verbs find the service's configuration without an option, and an instance's by its name.
ZANTCOMM_HOST_CONFIG="$work/host.conf" "$host_bin" calls --verbose >"$work/found" 2>"$work/found.err" ||
  fail "calls with the service's configuration: $(cat "$work/found.err")"
cmp -s "$work/found" "$work/table" || fail "calls with no option does not list the configuration's store"
grep -qx "zantcomm-host: store $store (from $work/host.conf)" "$work/found.err" || fail "--verbose: $(cat "$work/found.err")"
mkdir -p "$work/etc"
printf 'listen = tcp://127.0.0.1:1\nstore = %s\n' "$store" >"$work/etc/second.conf"
ZANTCOMM_HOST_CONFIG="$work/etc/zantcomm-host.conf" "$host_bin" export --instance second --format jsonl --verbose \
  >"$work/second.jsonl" 2>"$work/found.err" || fail "export --instance: $(cat "$work/found.err")"
[ "$(wc -l <"$work/second.jsonl")" = 6 ] || fail "export --instance second does not give the 6 claims of second.conf's store"
grep -q "(from $work/etc/second.conf)" "$work/found.err" || fail "--verbose does not say the instance's file"
printf 'listen = tcp://127.0.0.1:1\n' >"$work/etc/third.conf"
ZANTCOMM_HOST_CONFIG="$work/etc/zantcomm-host.conf" expect_status 66 "$host_bin" calls --instance third --verbose
grep -q "store /var/lib/zantcomm-host/third/claims.db (the service's default" "$work/out" ||
  fail "an instance whose file names no store is not given the template unit's: $(cat "$work/out")"
ZANTCOMM_HOST_CONFIG="$work/nowhere.conf" expect_status 64 "$host_bin" calls
grep -q "nowhere.conf" "$work/out" || fail "a ZANTCOMM_HOST_CONFIG that is not there is not said"
expect_status 64 "$host_bin" calls --instance second --config "$work/host.conf"
expect_status 64 "$host_bin" calls --instance ../host
# A password in a file others may read is refused, with the chmod that mends it.
printf 'listen = tcp://127.0.0.1:0\nstore = postgresql://zc:S3cr3t@127.0.0.1:1/claims\n' >"$work/secret.conf"
chmod 0644 "$work/secret.conf"
for verb in serve calls; do
  expect_status 64 "$host_bin" $verb --config "$work/secret.conf"
  grep -q "every user may read it: chmod o-r $work/secret.conf" "$work/out" || fail "$verb: $(cat "$work/out")"
  grep -q S3cr3t "$work/out" && fail "$verb printed the password"
done
chmod 0600 "$work/secret.conf"
expect_status 66 "$host_bin" calls --config "$work/secret.conf"
grep -q "chmod" "$work/out" && fail "a file of mode 0600 is refused: $(cat "$work/out")"
show_on_failure "the table" "$work/table"
[ "$(wc -l <"$work/table")" = 4 ] || fail "the table is not a heading and three calls"
awk 'length($0) > 80 { exit 1 }' "$work/table" || fail "the table is wider than 80 columns"
grep -qE '^ +1 [0-9T:-]{19} 127\.0\.0\.1:[0-9]+ +complete +4 +4 +0 +0 +0$' "$work/table" || fail "the first call's line"
"$host_bin" calls --store "$store" --format json >"$work/calls.json" || fail "calls --format json"
$python - "$work/calls.json" <<'PY' || fail "the JSON is not the three calls"
import json, sys
calls = json.load(open(sys.argv[1]))
assert [c["id"] for c in calls] == [1, 2, 3], calls
assert calls[0]["outcome"] == "complete" and calls[0]["acknowledged"] == 4 and calls[0]["reason"] == "EOT", calls[0]
assert calls[0]["ended"] and calls[0]["tls_subject"] is None
PY
"$host_bin" calls --store "$store" --format csv --outcome complete >"$work/calls.csv" || fail "calls --format csv"
$python - "$work/calls.csv" <<'PY' || fail "the CSV is not the complete calls"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
assert [r["id"] for r in rows] == ["1", "2", "3"], rows
assert rows[1]["frames"] == "2" and rows[2]["frames"] == "0", rows
PY
started=$(sqlite3 "$store" 'SELECT started FROM calls WHERE id = 2')
"$host_bin" calls --store "$store" --format csv --since "$started" | tail -n +2 | cut -d, -f1 | tr '\n' ' ' >"$work/out"
[ "$(cat "$work/out")" = "2 3 " ] || fail "--since $started does not give calls 2 and 3"
[ "$("$host_bin" calls --store "$store" --since 2999-01-01 | wc -l)" = 1 ] || fail "--since the future gives calls"
[ "$("$host_bin" calls --store "$store" --outcome cut-off | wc -l)" = 1 ] || fail "--outcome cut-off gives calls"

"$host_bin" export --store "$store" --format jsonl >"$work/claims.jsonl" || fail "export --format jsonl"
"$host_bin" export --store "$store" --format csv --call 2 --out "$work/claims.csv" || fail "export --format csv"
[ "$(stat -c %a "$work/claims.csv")" = 600 ] || fail "the export is not mode 0600"
$python - "$work/claims.jsonl" "$work/claims.csv" <<'PY' || fail "the exports are not the claims"
import csv, json, sys
claims = [json.loads(line) for line in open(sys.argv[1])]
assert [(c["call"], c["sequence"]) for c in claims] == [(1, 1), (1, 2), (1, 3), (1, 4), (2, 1), (2, 2)], claims
assert all(len(c["data"]) == 110 and c["possible_resend"] is False and c["received"] for c in claims)
assert claims[4]["data"].rstrip() == "SERVICE CLAIM 0", claims[4]
rows = list(csv.DictReader(open(sys.argv[2], newline="", encoding="utf-8")))
assert [r["data"] for r in rows] == [c["data"] for c in claims[4:]], rows
PY

# A copy on a shelf: a folder and a file nobody may write (root is kept out by a read-only mount).
shelf="$work/shelf"
mkdir -p "$shelf"
cp "$work/copy.db" "$shelf/claims.db"
if [ "$(id -u)" = 0 ]; then
  mount --bind "$shelf" "$shelf" 2>/dev/null && mount -o remount,bind,ro "$shelf" 2>/dev/null ||
    skip "this machine lets no read-only bind mount be made"
  trap 'umount "$shelf" 2>/dev/null; cleanup' EXIT
else
  chmod 0444 "$shelf/claims.db"
  chmod 0555 "$shelf"
  trap 'chmod 0755 "$shelf"; cleanup' EXIT
fi
before=$(sha256sum <"$shelf/claims.db")
"$host_bin" calls --store "$shelf/claims.db" --format csv >"$work/shelf.csv" || fail "calls on a read-only store"
[ "$(tail -n +2 "$work/shelf.csv" | wc -l)" = 3 ] || fail "calls on a read-only store does not give the three calls"
"$host_bin" export --store "$shelf/claims.db" --call 1 | grep -c 'SERVICE CLAIM' | grep -qx 4 || fail "export on a read-only store"
[ "$(sha256sum <"$shelf/claims.db")" = "$before" ] || fail "reading the shelved store changed it"
[ "$(ls "$shelf")" = claims.db ] || fail "reading the shelved store left files beside it"
# And in a folder that can be written: the reader changes no journal mode.
"$host_bin" calls --store "$work/copy.db" >/dev/null || fail "calls on the backup"
[ "$(sqlite3 "$work/copy.db" 'PRAGMA journal_mode')" = delete ] || fail "reading the backup changed its journal mode"
echo "PASS"
