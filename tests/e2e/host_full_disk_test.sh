#!/usr/bin/env bash
# The receiver's store on a small tmpfs that fills up under several calls: no ACK leaves for a
# frame the disk did not take (every acknowledged line is in the store), the calls that met the
# full disk are closed as cut off, and once space is back the receiver takes calls again.
# Needs root to mount the tmpfs; skips elsewhere.
set -u
source "$(dirname "$0")/lib.sh"
host_bin="${ZANTCOMM_HOST:-$(dirname "$1")/src/host/zantcomm-host}"
[ -x "$host_bin" ] || skip "no zantcomm-host next to $1"
command -v python3 >/dev/null || skip "python3 is not installed"
[ "$(id -u)" = 0 ] || skip "mounting a small tmpfs needs root"
callers="$(dirname "$0")/host_callers.py"
disk="$work/disk"
mkdir -p "$disk"
mount -t tmpfs -o size=4m,mode=0700 zantcomm-full-disk "$disk" 2>/dev/null || skip "this machine lets no tmpfs be mounted"
host_pid=
unmount() {
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  umount "$disk"
  cleanup
}
trap unmount EXIT
store="$disk/claims.db"
log="$work/host.log"
show_on_failure "the receiver's log" "$log"

# Room the receiver can have back later: the store gets what the filler leaves.
dd if=/dev/zero of="$disk/filler" bs=1M count=2 status=none || fail "cannot write the filler"
"$host_bin" serve --listen tcp://127.0.0.1:0 --store "$store" --answer-delay 20 2>"$log" &
host_pid=$!
wait_until 100 grep -q 'listening on' "$log" || fail "the receiver did not start"
port=$(grep -o 'listening on tcp://127.0.0.1:[0-9]*' "$log" | sed 's/.*://')

python3 "$callers" 127.0.0.1 "$port" 4 8 "$work/acks" || fail "the callers failed"
grep -q 'not stored, no ACK' "$log" || fail "the disk never filled up"
grep -q 'refused (not recorded): .*store_failing' "$log" || fail "calls were taken while the store was failing"
kill -0 "$host_pid" 2>/dev/null || fail "the receiver died on the full disk"

rm -f "$disk/filler"
python3 "$callers" 127.0.0.1 "$port" 1 1 "$work/acks.after" || fail "the caller after the space came back failed"
[ -s "$work/acks.after" ] || fail "no ACK once the disk had space again"
grep -q 'store: writing again' "$log" || fail "the receiver did not say the store writes again"
# Said as each spell of failure begins, not at each retry.
began=$(grep -c 'hung up until it writes again' "$log")
ended=$(grep -c 'store: writing again' "$log")
[ "$began" -le $((ended + 1)) ] || fail "the failing store was logged $began times over $ended recoveries"
kill -TERM "$host_pid"
wait "$host_pid"
status=$?
host_pid=
[ "$status" = 0 ] || fail "the receiver ended with status $status after SIGTERM"

"$host_bin" calls --store "$store" >"$work/calls" || fail "calls"
show_on_failure "calls" "$work/calls"
: >"$work/stored"
for call in $(awk 'NR > 1 { print $1 }' "$work/calls"); do
  "$host_bin" export --call "$call" --resends keep --store "$store" | tr -d '\r' >>"$work/stored" || fail "export $call"
done
sort -u "$work/stored" >"$work/stored.sorted"
acked=$(sort -u "$work/acks" | wc -l)
[ "$acked" -gt 10 ] || fail "only $acked lines acknowledged before the disk filled"
sort -u "$work/acks" "$work/acks.after" >"$work/acks.sorted"
missing=$(comm -23 "$work/acks.sorted" "$work/stored.sorted" | wc -l)
[ "$missing" = 0 ] || fail "$missing acknowledged line(s) not in the store, e.g. $(comm -23 "$work/acks.sorted" "$work/stored.sorted" | head -1)"
grep -q ' open ' "$work/calls" && fail "a call is still open in the store"
grep -q 'cut-off' "$work/calls" || fail "no call was recorded as cut off by the full disk"
echo "PASS: $acked lines acknowledged until the disk was full and $(wc -l <"$work/acks.after") once space came back, every one stored"
