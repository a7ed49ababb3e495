#!/usr/bin/env bash
# How a run ended, for scripts: after the terminal is back, one summary line on stderr;
# --report FILE as JSON (mode 0600, no claim text); --exit-status detailed. Across a finished
# transfer (default status 1), a missing configuration, an operator's abort, SIGTERM, no carrier
# behind a device that is not there (said on stderr before the window opens, and at the end),
# and a report that cannot be written safely (a symbolic link: refused before the window).
# Usage: outcome_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
python=/usr/bin/python3
[ -x "$python" ] || skip "no /usr/bin/python3 to read the report"

run() {   # folder, then zantcomm's options
  local dir=$1
  shift
  mkdir -p "$dir"
  cp "$src"/examples/demo/ZANTCOMM.CFG "$src"/examples/demo/CLAIMS.TXT "$dir/"
  rm -f "$dir/status" "$dir/stderr"
  show_on_failure "stderr" "$dir/stderr"
  open_pane 80 25 "$dir" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 sh -c 'echo \$\$ > pid; exec \"\$0\" \"\$@\"' '$zantcomm' --sound off --report '$dir/report.json' $* 2>'$dir/stderr'; echo \$? > '$dir/status'; sleep 60"
}
src=$2

finish() {   # folder status
  tmux_ send-keys -t e2e x
  wait_file "$1/status" 100 || fail "the program did not end"
  [ "$(cat "$1/status")" = "$2" ] || fail "exit status $(cat "$1/status"), not $2"
}

report() {   # folder key -> the value
  "$python" -c 'import json, sys; v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."): v = v[k]
print(v)' "$1/report.json" "$2"
}

expect_report() {   # folder key value
  local got
  got=$(report "$1" "$2") || fail "no $2 in the report: $(cat "$1/report.json")"
  [ "$got" = "$3" ] || fail "report $2: '$got', not '$3'"
}

summary() { grep -F "zantcomm: " "$1/stderr" | tail -1; }

# A finished transfer, the default status.
run "$work/clean" --com1 sim:clean
wait_until 600 pane_shows "File Transferred." || fail "no 'File Transferred.'"
finish "$work/clean" 1
summary "$work/clean" | grep -qE '^zantcomm: "File Transferred\." 12 of 12 claims acknowledged, 0 NAKs, 0 invalid answers, [0-9.]+ s$' \
  || fail "summary: $(summary "$work/clean")"
expect_report "$work/clean" outcome transferred
expect_report "$work/clean" exit_status 1
expect_report "$work/clean" claims_acknowledged 12
expect_report "$work/clean" claims_file.sha256 "$(sha256sum "$work/clean/CLAIMS.TXT" | cut -d' ' -f1)"
expect_report "$work/clean" target sim:clean
# The call's time, the dial to the hang-up, inside the whole run's, which the last key wait ends.
"$python" -c 'import json, sys; r = json.load(open(sys.argv[1]))
sys.exit(0 if 0 < r["transfer_seconds"] < r["seconds"] else 1)' "$work/clean/report.json" \
  || fail "transfer_seconds not inside seconds: $(cat "$work/clean/report.json")"
[ "$(stat -c %a "$work/clean/report.json")" = 600 ] || fail "the report's mode is $(stat -c %a "$work/clean/report.json")"
grep -qF "HARTLEY" "$work/clean/report.json" && fail "claim text in the report"

# A missing configuration: failed before the line.
run "$work/noconfig" --exit-status detailed
rm "$work/noconfig/ZANTCOMM.CFG"
wait_for "Configure file not found." || fail "no 'Configure file not found.'"
finish "$work/noconfig" 4
summary "$work/noconfig" | grep -qF 'zantcomm: "ERROR - Configure file not found." 0 claims acknowledged' \
  || fail "summary: $(summary "$work/noconfig")"
expect_report "$work/noconfig" outcome config-not-found
expect_report "$work/noconfig" claims_file None

# The operator's ESC once the transfer runs.
run "$work/abort" --com1 sim:clean --exit-status detailed
wait_until 300 pane_shows "Transfer in progress" || fail "no transfer"
tmux_ send-keys -t e2e Escape
wait_for "Disconnect request has been made by user." || fail "ESC was not taken"
finish "$work/abort" 5
expect_report "$work/abort" outcome operator-abort

# Ended from outside: the signal's status, and the report still written.
run "$work/term" --com1 sim:clean --exit-status detailed
wait_until 300 pane_shows "Transfer in progress" || fail "no transfer"
kill -TERM "$(cat "$work/term/pid")"
wait_file "$work/term/status" 100 || fail "SIGTERM did not end the program"
[ "$(cat "$work/term/status")" = 143 ] || fail "SIGTERM: status $(cat "$work/term/status")"
expect_report "$work/term" outcome signal
summary "$work/term" | grep -qF 'zantcomm: "ended by signal 15' || fail "SIGTERM summary: $(summary "$work/term")"

# A report path that is a symbolic link is refused before anything starts.
mkdir -p "$work/link"
ln -s "$work/link/elsewhere" "$work/link/report.json"
run "$work/link" --com1 sim:clean
wait_file "$work/link/status" 100 || fail "a linked report did not stop the start"
[ "$(cat "$work/link/status")" = 69 ] || fail "a linked report: status $(cat "$work/link/status")"
grep -qF "is a symbolic link" "$work/link/stderr" || fail "a linked report: $(cat "$work/link/stderr")"
[ -e "$work/link/elsewhere" ] && fail "the report was written through the link"

# A device that is not there: said before the window, then no carrier, failed on the line.
run "$work/nodevice" --com1 "$work/no-such-device" --exit-status detailed
wait_for "Dialing in progress" || fail "no dial"
grep -qF "COM1 ($work/no-such-device): No such file or directory" "$work/nodevice/stderr" \
  || fail "not said before the window: $(cat "$work/nodevice/stderr")"
wait_until 600 pane_shows "No response from carrier." || fail "no 'No response from carrier.'"
finish "$work/nodevice" 3
expect_report "$work/nodevice" outcome no-carrier
grep -qF "cannot open $work/no-such-device" "$work/nodevice/stderr" || fail "not said at the end"
echo PASS
