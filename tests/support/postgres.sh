#!/usr/bin/env bash
# A scratch PostgreSQL server for the tests: initdb and pg_ctl in a folder of its own, on a Unix
# socket there and no TCP port, as a user who is not root (postgres refuses root: as root the
# server runs as nobody). It stops by itself when the process that asked for it has gone.
#   postgres.sh start OWNER_PID    prints the folder, then the URI of its database "postgres"
#   postgres.sh stop DIR [fast|immediate]
#   postgres.sh start-again DIR    the same server after a stop
#   postgres.sh standby DIR OWNER_PID   a streaming standby of DIR's server (pg_basebackup -R),
#                                  on a socket of its own; prints its folder
#   postgres.sh promote DIR        the standby made a primary
# Exit status 77 (and why, on stderr) where the server cannot be had.
set -euo pipefail

bin_dir() {
  local found
  found=$(command -v pg_ctl 2>/dev/null) && { dirname "$(readlink -f "$found")"; return; }
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$found" ] && echo "$found"
}

# From /: the server's tools change back into the caller's folder, which may be private to root
# (make mutants' scratch copies are 0700).
as_server() {   # runs a command as the server's user
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u nobody -- "$@"); else "$@"; fi
}

# initdb's shell writes to /dev/null; some sandboxes leave it to root alone (as tools/test-as-user.sh).
usable_dev_null() {
  [ "$(id -u)" -eq 0 ] || return 0
  runuser -u nobody -- test -w /dev/null && return
  echo "postgres.sh: /dev/null is mode $(stat -c %a /dev/null) here; giving it its usual 0666" >&2
  chmod 0666 /dev/null
}

ensure_installed() {
  [ -n "$(bin_dir)" ] && return
  if [ "$(id -u)" -eq 0 ]; then
    bash "$(dirname "$0")/../../tools/install-packages.sh" test >&2 || true
  fi
  [ -n "$(bin_dir)" ] || { echo "postgres.sh: PostgreSQL is not installed (Debian's postgresql)" >&2; exit 77; }
}

# A folder the server's user can reach: under $TMPDIR when it can, else under /tmp.
make_dir() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/zantcomm-pg-XXXXXX")
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$dir"
    if ! runuser -u nobody -- test -w "$dir"; then
      rm -rf "$dir"
      dir=$(mktemp -d /tmp/zantcomm-pg-XXXXXX)
      chown nobody "$dir"
    fi
  fi
  echo "$dir"
}

start_server() {   # dir
  local bin
  bin=$(bin_dir)
  # No TCP, the socket in the folder; fsync stays on: the store's promise is tested against it.
  as_server "$bin/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 \
    -o "-c listen_addresses= -k $1 -c max_connections=200 -c shared_buffers=64MB" start >/dev/null
}

# Once the owner has gone (ended, crashed, killed), the server goes too.
watch_owner() {   # owner dir
  local bin
  bin=$(bin_dir)
  (
    exec </dev/null >/dev/null 2>&1
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    as_server "$bin/pg_ctl" -D "$2/data" -m immediate stop || true
    rm -rf "$2"
  ) &
  disown
}

case "${1:-}" in
  standby)
    primary=${2:?primary dir}
    owner=${3:?owner pid}
    bin=$(bin_dir)
    dir=$(make_dir)
    as_server "$bin/pg_basebackup" -D "$dir/data" -R -X stream -h "$primary" -U zantcomm --no-sync >"$dir/basebackup.log" 2>&1 ||
      { cat "$dir/basebackup.log" >&2; rm -rf "$dir"; exit 1; }
    start_server "$dir" || { cat "$dir/server.log" >&2; rm -rf "$dir"; exit 1; }
    watch_owner "$owner" "$dir"
    echo "$dir"
    ;;
  promote)
    as_server "$(bin_dir)/pg_ctl" -D "${2:?dir}/data" -w promote >/dev/null
    ;;
  start)
    owner=${2:?owner pid}
    ensure_installed
    usable_dev_null
    bin=$(bin_dir)
    dir=$(make_dir)
    as_server "$bin/initdb" -D "$dir/data" -A trust -U zantcomm --no-sync -E UTF8 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1; }
    start_server "$dir" || { cat "$dir/server.log" >&2; as_server "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1; rm -rf "$dir"; exit 1; }
    watch_owner "$owner" "$dir"
    echo "$dir"
    echo "postgresql://zantcomm@/postgres?host=$dir"
    ;;
  stop)
    dir=${2:?dir}
    as_server "$(bin_dir)/pg_ctl" -D "$dir/data" -m "${3:-fast}" -w stop >/dev/null
    ;;
  start-again)
    start_server "${2:?dir}"
    ;;
  *)
    echo "usage: postgres.sh start OWNER_PID | stop DIR [fast|immediate] | start-again DIR" >&2
    exit 64
    ;;
esac
