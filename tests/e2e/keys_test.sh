#!/usr/bin/env bash
# The real binary in tmux: the operator's ESC counts when another key follows it in the same
# write (as Alt+letter arrives from most terminals): the transfer stops, the x answers the
# prompt after the ESC, and the run ends by itself, never reaching "File Transferred." and its
# wait for a key.
# Usage: keys_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
demo=$(realpath "$2")/examples/demo

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux

mkdir -p "$work/run"
cp "$demo"/ZANTCOMM.CFG "$demo"/CLAIMS.TXT "$work/run/"
open_pane 80 25 "$work/run" \
  "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 sim:clean --sound off; echo \$? > '$work/status'; sleep 60"
wait_until 300 pane_shows "Transfer in progress" || fail "no transfer"
tmux_ send-keys -t e2e -H 1b 78   # ESC and x in one write
wait_file "$work/status" 600 || fail "the run did not end by itself: the ESC before the x was lost"
[ "$(cat "$work/status")" = 1 ] || fail "exit status $(cat "$work/status"), not 1"
