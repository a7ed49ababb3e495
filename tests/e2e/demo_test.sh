#!/usr/bin/env bash
# `make demo`'s run in tmux: the real binary in examples/demo with COM1 on the simulated
# carrier in real time. It dials, connects, sends the dozen claims through the noisy line's NAKs
# and invalid answer, reaches "File Transferred." with ACK count 00012, and ends on a key.
# Usage: demo_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
demo=$(realpath "$2")/examples/demo

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
show_on_failure stderr "$work/stderr"

# As the Makefile runs it: in examples/demo, COM1 on plain `sim`.
open_pane 80 25 "$demo" \
  "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 sim --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
record_until "Press any key to resume Quilna." 900   # 90 s at most; the demo takes about 25

final=$(tmux_ capture-pane -p -t e2e)
grep -qF "File Transferred." <<<"$final" || fail "the demo did not reach 'File Transferred.'"
grep -qE "Wait +00012 +00[1-9] " <<<"$final" || fail "not ACK 00012 with a NAK on the way"
for text in "Dialing in progress..." "Connection established with carrier." "Invalid response from carrier."; do
  grep -qF -- "$text" "$work/screens" || fail "the demo never showed '$text'"
done

end_with_key
# Nothing on standard error but the summary line.
grep -qE '^zantcomm: "File Transferred\." 12 of 12 claims acknowledged' "$work/stderr" || fail "no summary line: $(cat "$work/stderr")"
[ "$(grep -vc '^zantcomm: "File Transferred\."' "$work/stderr")" = 0 ] || fail "the demo reported: $(cat "$work/stderr")"
echo "PASS"
