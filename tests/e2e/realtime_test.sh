#!/usr/bin/env bash
# The picture keeps up with the line: a whole call at 2400 baud (a frame lasts about half a
# second) on the simulated carrier, followed capture by capture. The marker shows on the Send
# row while frames go out, and each ACK count is on the screen soon after its answer came (the
# tolerance here is 100 ms; bench/display_latency measures the figure itself).
# Usage: realtime_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
demo=$(realpath "$2")/examples/demo
here=$(dirname "${BASH_SOURCE[0]}")

source "$here/lib.sh"
need_tmux
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
show_on_failure stderr "$work/stderr"
show_on_failure trace "$work/trace"
show_on_failure "what the watcher saw" "$work/watch"

sed 's/^1,9600,/1,2400,/' "$demo/ZANTCOMM.CFG" >"$work/ZANTCOMM.CFG"
grep -q '^1,2400,' "$work/ZANTCOMM.CFG" || fail "the demo's configuration is not at 9600 baud any more"
cp "$demo/CLAIMS.TXT" "$work/"
claims=$(grep -c . "$work/CLAIMS.TXT")

open_pane 80 25 "$work" \
  "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 sim:clean --sound off --trace '$work/trace' 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
python3 "$here/screen_watch.py" "$socket" "$work/trace" "Press any key to resume Quilna." 180 >"$work/watch" \
  || fail "the watcher failed"
pane_shows "File Transferred." || fail "the call did not end with 'File Transferred.'"

send=$(sed -n 's/^send-marker //p' "$work/watch")
[ "${send:-0}" -gt 0 ] || fail "the marker was never seen on the Send row"
acks=$(grep -c '^ack ' "$work/watch")
[ "$acks" = "$claims" ] || fail "$acks ACKs in the trace for $claims claims"
grep -q '^ack .* unseen$' "$work/watch" && fail "an ACK count never showed on the screen"
late=$(awk '$1 == "ack" && $3 > 100' "$work/watch")
[ -z "$late" ] || fail "ACK counts shown more than 100 ms after the answer: $late"

end_with_key
echo "PASS"
