#!/usr/bin/env bash
# The real binary against RFC 2217 servers that flood it: one sends data without pause, one asks
# for options without end and never reads. The memory stays bounded, the program ends by itself.
# Usage: rfc2217_flood_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
source "$(dirname "${BASH_SOURCE[0]}")/rfc2217_hostile_lib.sh"

hostile_run flood "bytes from the server were dropped"
hostile_run options "of what was sent unread"
echo "PASS"
