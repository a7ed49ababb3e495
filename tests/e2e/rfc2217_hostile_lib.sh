# tests/e2e/rfc2217_hostile_lib.sh — sourced by the hostile-server scripts (no test itself): the
# set-up, and one run of the real binary in tmux against rfc2217_hostile.py in a given mode. Each
# run must end by the program's own messages at its key prompt, never with "File Transferred."
# (no server here acknowledges the whole file), with the program's peak memory (VmHWM in /proc)
# under MEMORY_BOUND_KB whatever the server does.
zantcomm=$(realpath "$1")
source_dir=$(realpath "$2")
server="$source_dir/tests/e2e/rfc2217_hostile.py"
python=/usr/bin/python3
MEMORY_BOUND_KB=$((32 * 1024))   # the program's own size is under 10 MB; a flood once took gigabytes

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
[ -x "$python" ] || skip "no $python"
show_on_failure "the server's log" "$work/server.log"
show_on_failure stderr "$work/stderr"

# ZANTCOMM.CFG: COM1 at 9600 8N1, no pause; five claims.
"$python" - "$work" <<'PY'
import sys
work = sys.argv[1]
record = b"1,9600,8,1,N   CLAIMS.TXT".ljust(46) + b" 0,5551234\r\n"
open(f"{work}/ZANTCOMM.CFG", "wb").write(record.ljust(80))
open(f"{work}/CLAIMS.TXT", "wb").write(b"".join(b"CLAIM %d OF FIVE, NOT ALL ACKNOWLEDGED\r\n" % n for n in range(1, 6)))
PY

the_program() {   # the pane shell's child that runs the program
  local shell stat pid name parent
  shell=$(tmux_ display-message -p -t e2e '#{pane_pid}')
  for stat in /proc/[0-9]*/stat; do
    read -r pid name _ parent _ 2>/dev/null <"$stat" || continue
    [ "$parent" = "$shell" ] && [ "$name" = "(zantcomm)" ] && echo "$pid"
  done
}

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

hostile_run() {   # mode, then what stderr must say
  local mode=$1 said=$2 program peak
  rm -f "$work/port" "$work/server.log" "$work/status" "$work/stderr"
  "$python" "$server" "$mode" --port-file "$work/port" --log "$work/server.log" &
  peer_pid=$!
  wait_file "$work/port" 100
  [ -s "$work/port" ] || fail "$mode: the server did not start"
  open_pane 80 25 "$work" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 rfc2217://127.0.0.1:$(cat "$work/port") --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
  wait_until 100 test -n "$(the_program)"
  program=$(the_program)
  [ -n "$program" ] || fail "$mode: the program's process not found"
  # 90 s at most; the longest, a server that never answers, takes about 30
  wait_until 900 pane_shows "Press any key to resume Quilna." || fail "$mode: the run did not end by itself"
  peak=$(peak_kb "$program")
  [ -n "$peak" ] || fail "$mode: no VmHWM for the program"
  echo "$mode: peak memory ${peak} kB"
  [ "$peak" -lt "$MEMORY_BOUND_KB" ] || fail "$mode: the program grew to $peak kB (bound $MEMORY_BOUND_KB kB)"
  pane_shows "File Transferred." && fail "$mode: 'File Transferred.' for a file not wholly acknowledged"
  # These servers never drop DCD: after the escape and ATH0 comes "Manual disconnect needed!"
  # and a second key prompt.
  for _ in $(seq 90); do
    [ -s "$work/status" ] && break
    pane_shows "Press any key to resume Quilna." && tmux_ send-keys -t e2e x
    wait_until 10 test -s "$work/status"
  done
  [ "$(cat "$work/status" 2>/dev/null)" = 1 ] || fail "$mode: exit status $(cat "$work/status" 2>/dev/null), not 1"
  kill "$peer_pid" 2>/dev/null
  wait "$peer_pid" 2>/dev/null
  peer_pid=
  [ -z "$said" ] || grep -qF -- "$said" "$work/stderr" || fail "$mode: stderr does not say '$said': $(cat "$work/stderr")"
}

