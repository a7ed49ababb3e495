#!/usr/bin/env bash
# The real binary against RFC 2217 servers that break the call: one stalls, one sends broken and
# overlong subnegotiations and hides an ACK in one that never ends, one closes mid-frame.
# Usage: rfc2217_broken_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
source "$(dirname "${BASH_SOURCE[0]}")/rfc2217_hostile_lib.sh"

hostile_run stall ""
hostile_run malformed ""
[ "$(wc -l <"$work/server.log")" = 2 ] || fail "malformed: not two frames acknowledged: $(cat "$work/server.log")"
hostile_run close "the server closed the connection"
echo "PASS"
