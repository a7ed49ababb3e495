#!/usr/bin/env bash
# The receiver's name in a PostgreSQL store, and its password, as an operator meets them: a
# second receiver started with a name in use exits 75 every time of 20; a password written in a
# --store URI, malformed ones included, is in no stderr, log, metrics or `calls` output.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
pgsh="$(dirname "$0")/../support/postgres.sh"
pg=$(bash "$pgsh" start $$ 2>"$work/pg.err")
case $? in 0) ;; 77) skip "$(cat "$work/pg.err")" ;; *) fail "no PostgreSQL server: $(cat "$work/pg.err")" ;; esac
pg_dir=$(echo "$pg" | head -1)
north_pid=
end_all() {
  [ -n "$north_pid" ] && kill -KILL "$north_pid" 2>/dev/null
  bash "$pgsh" stop "$pg_dir" immediate >/dev/null 2>&1
  cleanup
}
trap end_all EXIT

secret='S3cr3t-pw'
# The scratch server trusts its socket: the password is carried, never needed.
uri="postgresql://zantcomm:$secret%21@/postgres?host=$pg_dir"
"$host_bin" serve --listen tcp://127.0.0.1:0 --store "$uri" --name north --metrics tcp://127.0.0.1:0 \
  --log "$work/north.log" 2>"$work/north.err" &
north_pid=$!
show_on_failure "the receiver north" "$work/north.log"
wait_until 100 grep -q 'metrics on' "$work/north.log" || fail "the receiver north did not start"
metrics=$(grep -o 'metrics on tcp://127.0.0.1:[0-9]*' "$work/north.log" | sed 's|metrics on tcp://||')

for try in $(seq 20); do
  status=0
  timeout 30 "$host_bin" serve --listen tcp://127.0.0.1:0 --store "$uri" --name north 2>"$work/second.err" || status=$?
  [ "$status" = 75 ] || fail "try $try: a second receiver named north exited $status, not 75: $(cat "$work/second.err")"
done
grep -q 'holds this name' "$work/second.err" || fail "the refusal does not say why: $(cat "$work/second.err")"

outputs=("$work/north.log" "$work/north.err" "$work/second.err")
python3 - "$metrics" >"$work/metrics" <<'PY' || fail "no /metrics"
import sys, urllib.request
print(urllib.request.urlopen("http://" + sys.argv[1] + "/metrics", timeout=10).read().decode())
PY
outputs+=("$work/metrics")
"$host_bin" calls --store "$uri" >"$work/calls.out" 2>"$work/calls.err" || fail "calls failed: $(cat "$work/calls.err")"
outputs+=("$work/calls.out" "$work/calls.err")

n=0
for bad in "postgres://zc:$secret%21@[::1" "postgresql://zc:$secret%21@/db?host=/nonexistent-zantcomm" \
           "postgresql://zc@/db?host=/nonexistent-zantcomm&password=$secret%21" "postgres://zc:$secret!@[::1]:1/db?connect_timeout=1"; do
  n=$((n + 1))
  timeout 30 "$host_bin" serve --listen tcp://127.0.0.1:0 --store "$bad" --name west 2>"$work/bad$n.err" && fail "served $bad"
  timeout 30 "$host_bin" calls --store "$bad" >"$work/badcalls$n.out" 2>"$work/badcalls$n.err" && fail "calls read $bad"
  [ -s "$work/bad$n.err" ] || fail "serve said nothing of $bad"
  outputs+=("$work/bad$n.err" "$work/badcalls$n.out" "$work/badcalls$n.err")
done
for f in "${outputs[@]}"; do
  if grep -q "$secret" "$f"; then
    fail "$(basename "$f") shows the password: $(grep "$secret" "$f" | head -1)"
  fi
done
echo "ok: a name in use refused 20 times of 20 (exit 75); no password in ${#outputs[@]} outputs"
