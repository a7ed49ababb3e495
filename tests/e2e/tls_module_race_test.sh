#!/usr/bin/env bash
# Another user (nobody, when run as root) swaps links over zantcomm-tls.so beside a copy of the
# real binary, between the real module and a stranger's whose constructor leaves a mark, while
# the program starts and asks for TLS a thousand times (--check of a tls:// port), in a folder
# anyone may write and in a sticky one: no module is ever loaded, the stranger's code never
# runs, and the refusals name the folder or the link.
# Usage: tls_module_race_test.sh PATH-TO-ZANTCOMM SOURCE-DIR   (TLS_RACE_TRIES: 1000)
set -u
zantcomm=$(realpath "$1")
build=$(dirname "$zantcomm")
tries=${TLS_RACE_TRIES:-1000}

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
foreign=$build/libtest_tls_module_foreign.so
[ -f "$foreign" ] || skip "the stranger's module is not built beside the binary ($foreign)"
as_other=()
if [ "$(id -u)" -eq 0 ]; then
  id nobody >/dev/null 2>&1 || skip "no user nobody to swap the links"
  as_other=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
chmod 755 "$work"   # the other user reaches the shared folders

for mode in 1777 0777; do
  shared=$work/shared-$mode
  mkdir "$shared" && chmod "$mode" "$shared"
  cp "$zantcomm" "$shared/zantcomm"
  marker=$work/marker-$mode
  "${as_other[@]}" bash -c '
    cd "$1" || exit 1
    while :; do
      ln -sfn "$2" next && mv -T next zantcomm-tls.so
      ln -sfn "$3" next && mv -T next zantcomm-tls.so
    done' swapper "$shared" "$build/zantcomm-tls.so" "$foreign" &
  peer_pid=$!
  for _ in $(seq 500); do [ -L "$shared/zantcomm-tls.so" ] && break; sleep 0.01; done
  [ -L "$shared/zantcomm-tls.so" ] || fail "the swapper never put a link in place"
  named=0
  for _ in $(seq "$tries"); do
    ZANTCOMM_TEST_MARKER=$marker "$shared/zantcomm" --com1 tls://127.0.0.1:9 --check >"$work/said" 2>&1
    status=$?
    [ "$status" != 0 ] || fail "mode $mode: --check passed: $(cat "$work/said")"
    grep -q "the TLS module" "$work/said" || fail "mode $mode: a module was loaded: $(cat "$work/said")"
    grep -qE "the folder $shared may be written by others|$shared/zantcomm-tls.so is a symbolic link" "$work/said" &&
      named=$((named + 1))
  done
  kill "$peer_pid"
  wait "$peer_pid" 2>/dev/null
  peer_pid=
  [ -e "$marker" ] && fail "mode $mode: the stranger's constructor ran: $(cat "$marker")"
  [ "$named" -gt 0 ] || fail "mode $mode: no refusal named the folder or the link: $(cat "$work/said")"
  echo "mode $mode: $tries starts, the stranger's module never ran; $named refusals named the folder or the link"
done
echo "PASS"
