#!/usr/bin/env bash
# `make demo`'s run in tmux: the real binary in examples/demo with COM1 on the simulated
# carrier in real time. It dials, connects, sends the dozen claims through the noisy line's NAKs
# and invalid answer, reaches "File Transferred." with ACK count 00012, and ends on a key.
# Usage: demo_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
demo=$(realpath "$2")/examples/demo

if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed (Debian package tmux)"
  exit 77
fi

work=$(mktemp -d)
socket="$work/tmux"
tmux_() { tmux -S "$socket" -f /dev/null "$@"; }
cleanup() { tmux_ kill-server 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- the pane:"
  tmux_ capture-pane -p -t e2e 2>/dev/null
  echo "--- stderr:"
  cat "$work/stderr" 2>/dev/null
  exit 1
}

# As the Makefile runs it: in examples/demo, COM1 on plain `sim`.
tmux_ new-session -d -s e2e -x 80 -y 25 -c "$demo" \
  "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 sim --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
tmux_ set-option -t e2e window-size manual >/dev/null 2>&1

last=
for _ in $(seq 900); do   # 90 s at most; the demo takes about 25
  screen=$(tmux_ capture-pane -p -t e2e 2>/dev/null)
  if [ "$screen" != "$last" ]; then
    printf '%s\n=====\n' "$screen" >>"$work/screens"
    last=$screen
  fi
  grep -qF "Press any key to resume Quilna." <<<"$screen" && break
  sleep 0.1
done

final=$(tmux_ capture-pane -p -t e2e)
grep -qF "File Transferred." <<<"$final" || fail "the demo did not reach 'File Transferred.'"
grep -qE "Wait +00012 +00[1-9] " <<<"$final" || fail "not ACK 00012 with a NAK on the way"
for text in "Dialing in progress..." "Connection established with carrier." "Invalid response from carrier."; do
  grep -qF -- "$text" "$work/screens" || fail "the demo never showed '$text'"
done

tmux_ send-keys -t e2e x
for _ in $(seq 50); do [ -s "$work/status" ] && break; sleep 0.1; done
[ "$(cat "$work/status" 2>/dev/null)" = 1 ] || fail "exit status $(cat "$work/status" 2>/dev/null), not 1"
[ ! -s "$work/stderr" ] || fail "the demo reported: $(cat "$work/stderr")"
echo "PASS"
