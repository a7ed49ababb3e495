#!/usr/bin/env bash
# The real binary in tmux: the main window with its error when ZANTCOMM.CFG is missing, white
# on blue, one key to end with status 1 and the terminal's earlier contents back; the window
# whole at 80 x 24 and centred on a larger pane; a TERM without an entry here drawn as its
# family's; a pane too small for the window, grown until it
# fits; and a call that waits for its window to be seen before it touches the line.
# Usage: terminal_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
demo=$(realpath "$2")/examples/demo

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux

start() {   # columns rows
  rm -f "$work/status"
  open_pane "$1" "$2" "$work" \
    "printf 'EARLIER CONTENT\n'; env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm'; echo \$? > '$work/status'; sleep 60"
}

# 80 x 25: the window, its texts, its colours.
start 80 25
wait_for "Press any key to resume Quilna." || fail "no key prompt on the screen"
screen=$(tmux_ capture-pane -p -t e2e)
for text in "╔═════" "╝" "Q u i l n a" "Send    ACK count  NAK count   LRC" \
            "ERROR - Configure file not found." "Press any key to resume Quilna."; do
  grep -qF -- "$text" <<<"$screen" || fail "the screen lacks '$text'"
done
[ "$(grep -c 'ERROR - Configure file not found.' <<<"$screen")" = 1 ] || fail "the message is not on one line"
line1=$(grep -n 'ERROR - Configure file not found.' <<<"$screen" | cut -d: -f1)
line2=$(grep -n 'Press any key to resume Quilna.' <<<"$screen" | cut -d: -f1)
[ "$line2" = $((line1 + 1)) ] || fail "status line 2 is not below status line 1"

# White (bright or not) on blue, as the terminal's SGR codes have it.
coloured=$(tmux_ capture-pane -p -e -t e2e)
for text in "ERROR - Configure file not found." "Press any key to resume Quilna."; do
  row=$(grep -F -- "$text" <<<"$coloured")
  grep -qE $'\e\\[([0-9;]*;)?44(;[0-9;]*)?m' <<<"$row" || fail "'$text' is not on blue: $(cat -v <<<"$row")"
  grep -qE $'\e\\[([0-9;]*;)?(97|37|1;37|37;1)(;[0-9;]*)?m' <<<"$row" || fail "'$text' is not white: $(cat -v <<<"$row")"
done

# The program hides the cursor, and draws on the alternate screen.
[ "$(tmux_ display -p -t e2e '#{cursor_flag} #{alternate_on}')" = "0 1" ] \
  || fail "cursor shown or no alternate screen: $(tmux_ display -p -t e2e '#{cursor_flag} #{alternate_on}')"

tmux_ send-keys -t e2e x
wait_file "$work/status" 100
[ -s "$work/status" ] || fail "the program did not end after a key"
[ "$(cat "$work/status")" = 1 ] || fail "exit status $(cat "$work/status"), not 1"
wait_for "EARLIER CONTENT" || fail "the terminal's earlier contents did not come back"
[ "$(tmux_ display -p -t e2e '#{cursor_flag} #{alternate_on}')" = "1 0" ] || fail "the cursor or the main screen did not come back"
tmux_ capture-pane -p -t e2e | grep -qF "Quilna" && fail "the window stayed on the terminal"

# 80 x 24, the usual terminal: every row the program draws on is there.
start 80 24
wait_for "Press any key to resume Quilna." || fail "no window at 80 x 24"
screen=$(tmux_ capture-pane -p -t e2e)
for text in "╔═════" "╚═════" "Q u i l n a" "Send    ACK count  NAK count   LRC" "ERROR - Configure file not found."; do
  grep -qF -- "$text" <<<"$screen" || fail "at 80 x 24 the screen lacks '$text'"
done
grep -qF "The terminal must" <<<"$screen" && fail "a size message at 80 x 24"
end_with_key

# A TERM of a known family that this system has no entry for: drawn as its family's closest
# entry, said once on stderr at the end; a TERM of no family at all stops the start (69).
rm -f "$work/status"
open_pane 80 24 "$work" \
  "env TERM=xterm-zantcomm-none LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
show_on_failure stderr "$work/stderr"
wait_for "Press any key to resume Quilna." || fail "no window with TERM=xterm-zantcomm-none"
end_with_key
[ "$(grep -c 'TERM=xterm-zantcomm-none has no terminfo entry here; the screen was drawn as xterm-256color' "$work/stderr")" = 1 ] \
  || fail "the fallback was not said once: $(cat "$work/stderr")"
rm -f "$work/status"
open_pane 80 24 "$work" \
  "env TERM=zantcomm-none '$zantcomm' 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
wait_file "$work/status" || fail "no end with TERM=zantcomm-none"
[ "$(cat "$work/status")" = 69 ] || fail "TERM=zantcomm-none: status $(cat "$work/status"), not 69"
grep -qF "TERM=zantcomm-none is unknown" "$work/stderr" || fail "TERM=zantcomm-none: $(cat "$work/stderr")"

# 100 x 31: the 80 x 25 screen in the middle, the window's corner 10 columns and 3 rows in.
start 100 31
wait_for "Press any key to resume Quilna." || fail "no window at 100 x 31"
corner=$(tmux_ capture-pane -p -t e2e | grep -n '╔' | head -1)
[ "${corner%%:*}" = 10 ] || fail "the window's top is not on row 10: $corner"
prefix=${corner#*:}
prefix=${prefix%%╔*}
[ "${#prefix}" = 25 ] || fail "the window's left edge is not at column 26: $corner"
end_with_key

# 60 x 20: the size message, then the window once the pane has grown.
start 60 20
wait_for "The terminal must be at least 80 x 13 (it is 60 x 20)." || fail "no size message at 60 x 20"
tmux_ resize-window -t e2e -x 80 -y 24
wait_for "Press any key to resume Quilna." || fail "the window did not come back at 80 x 24"
tmux_ capture-pane -p -t e2e | grep -qF "The terminal must be" && fail "the size message stayed"
tmux_ send-keys -t e2e Enter
wait_file "$work/status" 100
[ "$(cat "$work/status" 2>/dev/null)" = 1 ] || fail "exit status after the resize: $(cat "$work/status" 2>/dev/null)"

# 80 x 10 on the simulated carrier: the window cannot be seen, so nothing touches the line (the
# trace stays empty) until the pane has grown; then the call goes on.
cp "$demo/ZANTCOMM.CFG" "$demo/CLAIMS.TXT" "$work/"
rm -f "$work/status"
# (The program starts once the pane has its size: tmux may open it larger, then shrink it.)
open_pane 80 10 "$work" \
  "until [ \"\$(stty size)\" = '10 80' ]; do sleep 0.1; done; env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 sim:clean --sound off --trace '$work/trace'; echo \$? > '$work/status'; sleep 60"
show_on_failure trace "$work/trace"
wait_for "The terminal must be at least 80 x 13 (it is 80 x 10)." || fail "no size message at 80 x 10"
wait_file "$work/trace" 20 && fail "the line was used while the window could not be seen"
tmux_ resize-window -t e2e -x 80 -y 24
wait_for "Dialing in progress..." || fail "the call did not start once the window could be seen"
wait_file "$work/trace" || fail "nothing on the line after the pane grew"
wait_until 600 pane_shows "Press any key to resume Quilna." || fail "the call did not end"
end_with_key

echo "PASS"
