#!/usr/bin/env bash
# Two receivers on one PostgreSQL database under many calls; the database is stopped hard
# (pg_ctl stop -m immediate) in the middle and started again. No ACK left for a frame that is not
# in the database afterwards; each receiver said once that the database went and once that it
# came back, and took calls again without a restart.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
command -v python3 >/dev/null || skip "python3 is not installed"
callers="$(dirname "$0")/host_callers.py"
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

start_receiver() {   # name
  "$host_bin" serve --listen tcp://127.0.0.1:0 --store "$uri" --name "$1" --answer-delay 20 --threads 2 2>>"$work/$1.log" &
  eval "$1_pid=$!"
  show_on_failure "the receiver $1" "$work/$1.log"
  wait_until 100 grep -q 'listening on' "$work/$1.log" || fail "the receiver $1 did not start"
  eval "$1_port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$work/$1.log" | sed 's/.*://')"
}
start_receiver north
start_receiver south

python3 "$callers" 127.0.0.1 "$north_port" 8 10 "$work/acks.north" NORTH &
north_callers=$!
python3 "$callers" 127.0.0.1 "$south_port" 8 10 "$work/acks.south" SOUTH &
south_callers=$!
sleep 3
bash "$pgsh" stop "$pg_dir" immediate || fail "pg_ctl stop -m immediate"
sleep 2
bash "$pgsh" start-again "$pg_dir" || fail "the database did not start again"
wait "$north_callers" "$south_callers"

for name in north south; do
  log="$work/$name.log"
  pid_var="${name}_pid" port_var="${name}_port"
  kill -0 "${!pid_var}" 2>/dev/null || fail "the receiver $name died with the database"
  down=$(grep -c 'out of reach' "$log")
  [ "$down" = 1 ] || fail "the receiver $name said $down times that the database went, not once"
  [ "$(grep -c 'store: writing again' "$log")" = 1 ] || fail "the receiver $name did not say once that the database came back"
  python3 "$callers" 127.0.0.1 "${!port_var}" 1 1 "$work/after.$name" "AFTER_$name" || fail "a caller after the outage"
  [ -s "$work/after.$name" ] || fail "the receiver $name took no call after the outage without a restart"
done
for pid in $north_pid $south_pid; do
  kill -TERM "$pid"
  wait "$pid" || fail "a receiver ended with status $? after SIGTERM"
done
north_pid= south_pid=

"$host_bin" calls --store "$uri" >"$work/calls" || fail "calls"
show_on_failure "calls" "$work/calls"
grep -q ' open ' "$work/calls" && fail "a call is still open in the database"
"$host_bin" calls --format csv --store "$uri" >"$work/calls.csv" || fail "calls --format csv"
grep -q ',north,' "$work/calls.csv" && grep -q ',south,' "$work/calls.csv" || fail "the calls do not name both receivers"
: >"$work/stored"
for call in $(awk 'NR > 1 { print $1 }' "$work/calls"); do
  "$host_bin" export --call "$call" --resends keep --resubmitted keep --already-received keep --store "$uri" | tr -d '\r' >>"$work/stored" || fail "export $call"
done
sort -u "$work/stored" >"$work/stored.sorted"
cat "$work"/acks.* "$work"/after.* | sort -u >"$work/acks.sorted"
acked=$(wc -l <"$work/acks.sorted")
[ "$acked" -gt 100 ] || fail "only $acked lines acknowledged: the callers did not get going"
missing=$(comm -23 "$work/acks.sorted" "$work/stored.sorted" | wc -l)
[ "$missing" = 0 ] || fail "$missing acknowledged line(s) not in the database, e.g. $(comm -23 "$work/acks.sorted" "$work/stored.sorted" | head -1)"
echo "PASS: $acked lines acknowledged over two receivers and a hard stop of the database, every one in it"
