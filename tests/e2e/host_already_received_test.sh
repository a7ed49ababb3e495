#!/usr/bin/env bash
# A claims file that grew and was sent again whole, as the program does: the real program through
# its network modem over tcp:// to the real receiver, 12 claims in a complete call, then the same
# file with a 13th. The second call's export gives every line with the 12 the carrier has already
# marked, and with them left out, the 13th alone.
# Usage: host_already_received_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source_dir=$(realpath "$2")
host_bin="${ZANTCOMM_HOST:-$(dirname "$zantcomm")/src/host/zantcomm-host}"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
[ -x "$host_bin" ] || skip "no zantcomm-host next to $zantcomm"
"$zantcomm" --help 2>&1 | grep -q 'tcp://' || skip "this zantcomm has no network modem (tcp:// not in --help)"

mkdir -p "$work/run"
cp "$source_dir/examples/demo/ZANTCOMM.CFG" "$source_dir/examples/demo/CLAIMS.TXT" "$work/run/"
tr -d '\032' <"$work/run/CLAIMS.TXT" | tr -d '\r' | sed 's/ *$//' | grep -v '^$' >"$work/first"
[ "$(wc -l <"$work/first")" = 12 ] || fail "the demo's claims file is not 12 claims"
new_line="CLM0013 GROWN      FILE       19800101 F PRV4471 20261231 99213 J06.9  000012.00 INS000013 GRP0013"

show_on_failure "the receiver" "$work/host.log"
show_on_failure "the program's stderr" "$work/stderr"
"$host_bin" serve --listen tcp://127.0.0.1:0 --store "$work/claims.db" 2>"$work/host.log" &
host_pid=$!
wait_until 100 grep -q 'listening on' "$work/host.log" || fail "the receiver did not start"
host_port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$work/host.log" | sed 's/.*://')

send_file() {
  rm -f "$work/status"
  open_pane 80 25 "$work/run" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 tcp://127.0.0.1:$host_port --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
  record_until "Press any key to resume Quilna." 1200 || fail "the run did not end within 120 s"
  tmux_ capture-pane -p -t e2e | grep -qF "File Transferred." || fail "no 'File Transferred.'"
  end_with_key
  tmux_ kill-server 2>/dev/null
}
exported() {   # call, then export's options
  "$host_bin" export --call "$1" "${@:2}" --store "$work/claims.db" | tr -d '\r'
}

send_file
printf '%s\r\n' "$new_line" >>"$work/run/CLAIMS.TXT"
send_file

"$host_bin" calls --store "$work/claims.db" >"$work/calls" || fail "calls"
show_on_failure "calls" "$work/calls"
[ "$(grep -cE '^ +[12] .* complete +(12|13) +(12|13) ' "$work/calls")" = 2 ] || fail "not two complete calls of 12 and 13 claims"
"$host_bin" calls --format csv --store "$work/claims.db" >"$work/calls.csv" || fail "calls --format csv"
/usr/bin/python3 - "$work/calls.csv" <<'PY' || fail "calls does not count the second call's 12 claims as already received"
import csv, sys
rows = {r["id"]: r for r in csv.DictReader(open(sys.argv[1], newline=""))}
assert rows["1"]["already_received"] == "0" and rows["2"]["already_received"] == "12", rows
assert rows["2"]["resubmitted"] == "0" and rows["2"]["acknowledged_not_stored"] == "0", rows
PY

exported 2 --already-received omit >"$work/omitted" || fail "export --already-received omit"
[ "$(cat "$work/omitted")" = "$new_line" ] || fail "export --already-received omit of the second call is not the 13th claim alone: $(cat "$work/omitted")"
exported 2 >"$work/marked" || fail "export"
sed 's/^/+ /' "$work/first" >"$work/expected"
echo "$new_line" >>"$work/expected"
diff "$work/expected" "$work/marked" >"$work/diff" || { show_on_failure diff "$work/diff"; fail "the marked export is not 12 lines marked and the 13th"; }
exported 1 --already-received omit | diff "$work/first" - >/dev/null || fail "the first call's claims were marked"
echo "PASS: a file of 12 claims grown to 13 and sent again: 12 marked already received, the 13th alone with them left out"
