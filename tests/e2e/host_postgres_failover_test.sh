#!/usr/bin/env bash
# Two receivers on one PostgreSQL database, the program dialling through a phone book whose
# number lists both. The first receiver is killed with SIGKILL in the middle of the call: the
# program reports its failure, and every claim its window counted as acknowledged is in the
# database. Run again, it finds the first receiver gone, reaches the second and ends "File
# Transferred."; the first call's claims and the second's with the resubmitted ones left out
# are the file exactly once.
# Usage: host_postgres_failover_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source "$(dirname "$0")/lib.sh"
need_tmux
host_bin="${ZANTCOMM_HOST:-$(dirname "$zantcomm")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
python=/usr/bin/python3
[ -x "$python" ] || skip "no /usr/bin/python3 to read the report"
pgsh="$(dirname "$0")/../support/postgres.sh"
pg=$(bash "$pgsh" start $$ 2>"$work/pg.err")
case $? in 0) ;; 77) skip_server "$(cat "$work/pg.err")" ;; *) fail "no PostgreSQL server: $(cat "$work/pg.err")" ;; esac
pg_dir=$(echo "$pg" | head -1)
uri=$(echo "$pg" | tail -1)
north_pid= south_pid=
end_all() {
  for pid in $north_pid $south_pid; do kill -KILL "$pid" 2>/dev/null; done
  bash "$pgsh" stop "$pg_dir" immediate >/dev/null 2>&1
  cleanup
}
trap end_all EXIT
show_on_failure "the program's stderr" "$work/stderr"

start_receiver() {   # name
  "$host_bin" serve --listen tcp://127.0.0.1:0 --store "$uri" --name "$1" 2>>"$work/$1.log" &
  eval "$1_pid=$!"
  show_on_failure "the receiver $1" "$work/$1.log"
  wait_until 100 grep -q 'listening on' "$work/$1.log" || fail "the receiver $1 did not start"
  eval "$1_port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$work/$1.log" | sed 's/.*://')"
}
start_receiver north
start_receiver south
echo "555-0142 tcp://127.0.0.1:$north_port tcp://127.0.0.1:$south_port" >"$work/phonebook"

write_config "$work" 1,9600,8,1,N 0 555-0142
for i in $(seq 1 60); do printf 'PATIENT %03d      19610412 99213 0040.00 M54.5\r\n' "$i"; done >"$work/CLAIMS.TXT"
tr -d '\r' <"$work/CLAIMS.TXT" >"$work/expected"

run_program() {   # run's name
  rm -f "$work/status" "$work/report.json"
  open_pane 80 25 "$work" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --sound off --com1 modem --phonebook '$work/phonebook' --trace '$work/trace.$1' --report '$work/report.json' 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
}
transferred=
end_run() {
  record_until "Press any key to resume Quilna." 1200 || fail "$1: the run did not reach the key prompt"
  transferred=no
  pane_shows "File Transferred." && transferred=yes
  tmux_ send-keys -t e2e x
  wait_file "$work/status" 400
  tmux_ kill-server 2>/dev/null
}
stored_claims() { psql "$uri" -tAc "SELECT count(*) FROM claims" 2>/dev/null || echo 0; }
a_third_stored() { [ "$(stored_claims)" -ge 20 ]; }
exported() {   # call, then options
  local call=$1
  shift
  "$host_bin" export --call "$call" --store "$uri" "$@" | tr -d '\r'
}

# 1. North takes the call and dies in the middle of it.
run_program first
wait_until 600 a_third_stored || fail "the first call did not get going"
kill -KILL "$north_pid"
wait "$north_pid" 2>/dev/null
north_pid=
end_run first
[ "$transferred" = no ] || fail "the first run says File Transferred. with its receiver killed"
acked=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["claims_acknowledged"])' "$work/report.json")
[ "$acked" -ge 10 ] && [ "$acked" -lt 60 ] || fail "the first run had $acked claims acknowledged"
first=$(psql "$uri" -tAc "SELECT id FROM calls WHERE receiver = 'north'")
[ -n "$first" ] || fail "no call by north in the database"
exported "$first" >"$work/first"
head -n "$acked" "$work/expected" >"$work/first.acked"
head -n "$acked" "$work/first" | cmp -s - "$work/first.acked" || fail "a claim the first run counted as acknowledged is not in the database"

# 2. Run again: north refuses, south answers.
run_program second
end_run second
[ "$transferred" = yes ] || fail "the second run did not end \"File Transferred.\""
[ "$(cat "$work/status")" = 1 ] || fail "the second run ended with status $(cat "$work/status")"
"$python" -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r["claims_acknowledged"] == 60 else 1)' "$work/report.json" ||
  fail "the second run did not have every claim acknowledged"
grep -q "127.0.0.1:$north_port (127.0.0.1): Connection refused; trying the next" "$work/trace.second" ||
  fail "the trace does not say the first URL refused"
second=$(psql "$uri" -tAc "SELECT id FROM calls WHERE receiver = 'south'")
[ -n "$second" ] || fail "no call by south in the database"
"$host_bin" calls --format csv --store "$uri" >"$work/calls"
show_on_failure calls "$work/calls"
resubmitted=$(python3 -c 'import csv, sys
print(*[r["resubmitted"] for r in csv.DictReader(open(sys.argv[1], newline="")) if r["id"] == sys.argv[2]])' "$work/calls" "$second")
[ "$resubmitted" -ge "$acked" ] || fail "calls shows $resubmitted resubmitted claims in the second call, fewer than the $acked acknowledged before"
{ exported "$first"; exported "$second" --resubmitted omit; } >"$work/once"
diff "$work/expected" "$work/once" >"$work/diff" || { show_on_failure diff "$work/diff"; fail "the two calls without the resubmitted claims are not the file exactly once"; }
echo "PASS: $acked claims acknowledged by north before it was killed; south took the resubmitted file, the whole file stored once"
