#!/usr/bin/env bash
# calls and export read the store a row at a time: their peak memory on a store of 200,000
# claims in 20,000 calls is that on a store a hundredth of its size, give or take a few MiB
# (every row loaded would be some 60 MiB more).
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
python=/usr/bin/python3
[ -x $python ] || skip "python3 is not installed"
log="$work/host.log"
show_on_failure "the receiver's log" "$log"

# The receiver makes each store with its own schema; Python's sqlite3 fills it.
make_store() {   # file calls claims-a-call
  : >"$log"
  "$host_bin" serve --listen tcp://127.0.0.1:0 --store "$1" --log "$log" &
  host_pid=$!
  wait_until 100 grep -qs 'listening on' "$log" || fail "the receiver did not start"
  kill -TERM "$host_pid"
  wait "$host_pid"
  host_pid=
  $python - "$@" <<'PY' || fail "cannot fill $1"
import sqlite3, sys
path, calls, each = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect(path)
t = "2026-01-01T00:00:00.000Z"
db.executemany("INSERT INTO calls (id, listener, peer, started, ended, outcome, reason, frames, acknowledged, naks,"
               " possible_resends, receiver, caller) VALUES (?, 'tcp://127.0.0.1:7001', '127.0.0.1:5000', ?, ?, 'complete',"
               " 'EOT', ?, ?, 0, 0, 'test', 'address 127.0.0.1')",
               ((c, t, t, each, each) for c in range(1, calls + 1)))
data = b"MEMBER 0000000 CLAIM LINE".ljust(110, b" ")
db.executemany("INSERT INTO claims (call, sequence, data, lrc, received, possible_resend) VALUES (?, ?, ?, 33, ?, 0)",
               ((c, s, data, t) for c in range(1, calls + 1) for s in range(1, each + 1)))
# As the receiver leaves an ended call: its claims indexed in one run.
db.execute("INSERT INTO claim_index (call, sequence, claim) SELECT call, sequence, rowid FROM claims")
db.execute("UPDATE calls SET indexed = 1")
db.commit()
PY
}
make_store "$work/small.db" 500 4
make_store "$work/large.db" 50000 4

# The peak resident memory, in KiB, of the verb on each store.
peak() {   # verb-and-options...
  $python - "$host_bin" "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}
for verb in "calls --format json" "export --format jsonl" "export --format csv"; do
  small=$(peak $verb --store "$work/small.db") || fail "$verb on the small store"
  large=$(peak $verb --store "$work/large.db") || fail "$verb on the large store"
  echo "$verb: $small KiB on 2,000 claims, $large KiB on 200,000"
  [ "$large" -lt $((small + 8192)) ] || fail "$verb takes $large KiB on the large store, $small KiB on the small one"
done
[ "$("$host_bin" export --format jsonl --store "$work/large.db" | wc -l)" = 200000 ] || fail "the large export is not 200,000 lines"
echo "PASS"
