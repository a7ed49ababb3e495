# tests/e2e/lib.sh — what the end-to-end scripts share, sourced by each (no test itself): a work
# directory removed at the end, tmux servers whose sockets live in it, waits on the pane and on
# files, and a failure that shows the pane and the logs that explain it.

# Each script leads a process group of its own, so that its end ends all it started (runs in the
# background, peers, servers' watchers): a failure is then a failure at once, not a timeout while
# something left behind still holds the script's output. setsid execs in place (same pid) here.
process_group() {
  local stat fields
  stat=$(</proc/$$/stat) || return 0
  read -r -a fields <<<"${stat##*) }"   # state, parent, process group, ...
  echo "${fields[2]}"
}
lead_group() {
  [ "$(process_group)" = $$ ] && return 0
  command -v setsid >/dev/null 2>&1 || return 0
  exec setsid bash "$0" "$@"
}
lead_group "$@"

work=$(mktemp -d)
socket="$work/tmux-0"
servers=0
peer_pid=             # a far end the script runs in the background, ended with the script
host_pid=             # a receiver the script runs, ended with it even when a check fails
failure_titles=()     # logs shown after the pane when a check fails
failure_files=()

have_tmux() { command -v tmux >/dev/null 2>&1; }
tmux_() { tmux -S "$socket" -f /dev/null "$@"; }

skip() {
  echo "SKIP: $*"
  exit 77
}
# A server the script needs (PostgreSQL, pgbouncer, haproxy, ser2net) that this machine cannot
# give: a skip, but a failure where ZANTCOMM_TESTS_NEED_SERVERS=1 (CI), where a skip passes unseen.
skip_server() {
  [ "${ZANTCOMM_TESTS_NEED_SERVERS:-}" = 1 ] && fail "$* (ZANTCOMM_TESTS_NEED_SERVERS=1)"
  skip "$@"
}
need_tmux() { have_tmux || skip "tmux is not installed (Debian package tmux)"; }

cleanup() {
  trap '' TERM   # what follows sends it to the whole group, this shell included
  have_tmux && tmux_ kill-server 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  [ "$(process_group)" = $$ ] && kill -TERM -- -$$ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A stop of the script is an exit: the cleanup above runs on it too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# ZANTCOMM.CFG in DIR as the program reads it: the port's settings (`1,9600,8,1,N`) from column 0,
# CLAIMS.TXT from 15, the pause in seconds at 46 and 47 (0 to 99) and the number from 49, padded
# to 80 bytes.
write_config() {   # dir settings pause number
  local record
  record=$(printf '%-15s%-31s%2s,%s' "$2" CLAIMS.TXT "$3" "$4")
  printf '%s\r\n%*s' "$record" $((80 - ${#record} - 2)) '' >"$1/ZANTCOMM.CFG"
}

show_on_failure() {   # title file
  failure_titles+=("$1")
  failure_files+=("$2")
}

fail() {
  echo "FAIL: $*"
  if have_tmux; then
    echo "--- the pane:"
    tmux_ capture-pane -p -t e2e 2>/dev/null
  fi
  local i
  for i in "${!failure_files[@]}"; do
    echo "--- ${failure_titles[$i]}:"
    cat "${failure_files[$i]}" 2>/dev/null
  done
  exit 1
}

# Each session on a tmux server of its own: a server being killed never takes the next session.
open_pane() {   # columns rows directory command
  tmux_ kill-server 2>/dev/null
  servers=$((servers + 1))
  socket="$work/tmux-$servers"
  tmux_ new-session -d -s e2e -x "$1" -y "$2" -c "$3" "$4"
  tmux_ set-option -t e2e window-size manual >/dev/null 2>&1
}

wait_until() {   # tenths of a second, then a command that succeeds once the wait is over
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

pane_shows() { tmux_ capture-pane -p -t e2e 2>/dev/null | grep -qF -- "$1"; }

# Waits up to 10 s for the pane to show a text.
wait_for() { wait_until 100 pane_shows "$1"; }

wait_file() { wait_until "${2:-50}" test -s "$1"; }   # file [tenths]

# Follows the pane until it shows a text; every distinct screen is kept in $work/screens.
record_until() {   # text tenths
  local last= screen
  for _ in $(seq "$2"); do
    screen=$(tmux_ capture-pane -p -t e2e 2>/dev/null)
    if [ "$screen" != "$last" ]; then
      printf '%s\n=====\n' "$screen" >>"$work/screens"
      last=$screen
    fi
    grep -qF -- "$1" <<<"$screen" && return 0
    sleep 0.1
  done
  return 1
}

# A key ends the run from its last prompt, by its own closing: status 1.
end_with_key() {
  tmux_ send-keys -t e2e x
  wait_file "$work/status"
  [ "$(cat "$work/status" 2>/dev/null)" = 1 ] || fail "exit status $(cat "$work/status" 2>/dev/null), not 1"
}
