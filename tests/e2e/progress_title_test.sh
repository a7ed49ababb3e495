#!/usr/bin/env bash
# An attended run shows how far the transfer is beside the window, never in it: in the
# terminal's title (tmux takes OSC 2 as the pane's title), put back at the end, and as a bar on
# the row under the 25-row screen when the terminal has one. The transfer is added to the record
# of files sent, though an attended run is never stopped by it, unless --state-dir '' turns the
# record off. The total comes from the program's own check: nothing reads the claims file before
# the program, so no TLS library is mapped while the run lasts (the SHA-256 of the end loads it).
# Usage: progress_title_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
cp "$src"/examples/demo/ZANTCOMM.CFG "$src"/examples/demo/CLAIMS.TXT "$work/"
show_on_failure stderr "$work/stderr"

title() { tmux_ display-message -p -t e2e '#{pane_title}'; }

run_once() {   # rows [state dir]
  rm -f "$work/status"
  open_pane 80 "$1" "$work" \
    "env HOME='$work/home' XDG_STATE_HOME= LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 sim:clean --sound off --state-dir '${2-$work/state}' 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
  before=$(title)
}

# The objects the running program has mapped that hold TLS: none until the run's end.
tls_mapped() {
  local shell pid
  shell=$(tmux_ display-message -p -t e2e '#{pane_pid}')
  pid=$(pgrep -P "$shell" -x zantcomm | head -n 1)
  [ -n "$pid" ] && [ -r "/proc/$pid/maps" ] || { echo "no process"; return; }
  grep -oE '[^/ ]*(libssl|libcrypto|zantcomm-tls)[^ ]*' "/proc/$pid/maps" | sort -u | tr '\n' ' '
}

# 27 rows: the screen on rows 2 to 26, the bar on row 27.
run_once 27
wait_until 600 pane_shows "Transfer in progress" || fail "no transfer"
mapped=$(tls_mapped)
[ -z "$mapped" ] || fail "mapped while the claims go out: $mapped"
wait_until 300 bash -c "[[ \"\$(tmux -S '$socket' -f /dev/null display-message -p -t e2e '#{pane_title}')\" =~ ^zantcomm:\ [0-9]+\ of\ 12\ claims,\ [0-9-]{2}:[0-9-]{2}\ left$ ]]" \
  || fail "the title is '$(title)'"
wait_until 600 pane_shows "File Transferred." || fail "no 'File Transferred.'"
bar=$(tmux_ capture-pane -p -t e2e | sed -n 27p)
[ "$bar" = "zantcomm: 12 of 12 claims, 00:00 left  [##############################]" ] || fail "the bar row is '$bar'"
[ "$(title)" = "zantcomm: 12 of 12 claims, 00:00 left" ] || fail "the last title is '$(title)'"
[ -z "$(tmux_ capture-pane -p -t e2e | sed -n 1p | tr -d ' ')" ] || fail "something above the screen"
end_with_key
wait_until 20 bash -c "[ \"\$(tmux -S '$socket' -f /dev/null display-message -p -t e2e '#{pane_title}')\" = '$before' ]" \
  || fail "the title was not put back: '$(title)', not '$before'"
[ "$(grep -c "	COM1	sim:clean	transferred\$" "$work/state/sent")" = 1 ] || fail "the attended transfer is not in the record"

# 25 rows: no row to spare, so the title alone; the record does not stop an attended run.
run_once 25
wait_until 600 pane_shows "File Transferred." || fail "25 rows: no 'File Transferred.'"
tmux_ capture-pane -p -t e2e | grep -qF "[####" && fail "a bar on a terminal without a row for it"
[ "$(title)" = "zantcomm: 12 of 12 claims, 00:00 left" ] || fail "25 rows: the title is '$(title)'"
end_with_key
[ "$(grep -c "	COM1	sim:clean	transferred\$" "$work/state/sent")" = 2 ] || fail "the second attended transfer is not in the record"

# --state-dir '': the transfer is recorded nowhere, not in the default folder either.
run_once 25 ''
wait_until 600 pane_shows "File Transferred." || fail "--state-dir '': no 'File Transferred.'"
end_with_key
wait_file "$work/status" || fail "--state-dir '': the run did not end"
[ ! -e "$work/home/.local/state/zantcomm" ] || fail "--state-dir '': recorded in $(ls -R "$work/home")"
[ "$(grep -c "	COM1	sim:clean	transferred\$" "$work/state/sent")" = 2 ] || fail "--state-dir '': recorded in the earlier folder"
echo PASS
