#!/usr/bin/env bash
# Debian's pgbouncer in front of a scratch PostgreSQL server (tests/support/postgres.sh), on a
# Unix socket in a folder of its own, trusting every client. As root it runs as nobody.
#   pgbouncer.sh start SERVER_DIR MODE OWNER_PID   MODE: transaction or session; prints the folder
# Exit status 77 (and why, on stderr) where pgbouncer is not installed. It stops by itself when
# the owner has gone.
set -euo pipefail

as_bouncer() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u nobody -- "$@"); else "$@"; fi
}

case "${1:-}" in
  start)
    server=${2:?server dir}
    mode=${3:?mode}
    owner=${4:?owner pid}
    bouncer=$(command -v pgbouncer || ls /usr/sbin/pgbouncer 2>/dev/null || true)
    if [ -z "$bouncer" ] && [ "$(id -u)" -eq 0 ]; then
      bash "$(dirname "$0")/../../tools/install-packages.sh" test >&2 || true
      bouncer=$(command -v pgbouncer || ls /usr/sbin/pgbouncer 2>/dev/null || true)
    fi
    [ -n "$bouncer" ] || { echo "pgbouncer.sh: pgbouncer is not installed (Debian's pgbouncer)" >&2; exit 77; }
    # Two server connections in transaction mode, so that transactions really change connections;
    # in session mode each client holds one, so there are enough for all.
    pool=2
    [ "$mode" = session ] && pool=20
    dir=$(mktemp -d "${TMPDIR:-/tmp}/zantcomm-pgb-XXXXXX")
    [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
    cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=$server
[pgbouncer]
listen_addr =
listen_port = 6432
unix_socket_dir = $dir
auth_type = trust
auth_file = $dir/users.txt
pool_mode = $mode
default_pool_size = $pool
max_client_conn = 200
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
    echo '"zantcomm" ""' >"$dir/users.txt"
    [ "$(id -u)" -eq 0 ] && chown -R nobody "$dir"
    as_bouncer "$bouncer" -d "$dir/pgbouncer.ini" >"$dir/start.log" 2>&1 || { cat "$dir/start.log" "$dir/pgbouncer.log" >&2; exit 1; }
    for _ in $(seq 50); do [ -S "$dir/.s.PGSQL.6432" ] && break; sleep 0.1; done
    (
      exec </dev/null >/dev/null 2>&1
      while kill -0 "$owner" 2>/dev/null; do sleep 1; done
      kill "$(cat "$dir/pgbouncer.pid")" || true
      sleep 1
      rm -rf "$dir"
    ) &
    disown
    echo "$dir"
    ;;
  *)
    echo "usage: pgbouncer.sh start SERVER_DIR MODE OWNER_PID" >&2
    exit 64
    ;;
esac
