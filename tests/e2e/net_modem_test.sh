#!/usr/bin/env bash
# The real binary in tmux with the network modem on COM1, against a carrier's host started here
# on 127.0.0.1 (frame_peer.py) with a certificate made here. Runs:
#   tls://127.0.0.1:PORT with --ca: every claim arrives byte for byte, "File Transferred.", the
#     trace tells the TLS version and never a claim's text;
#   modem with a phone book that names the same server: the same;
#   a certificate for another name: "No response from carrier." and the verification failure
#     on stderr; with --insecure the call goes through, and stderr says it was not verified;
#   a host that closes mid-frame: the program's own failure message, no "File Transferred.";
#   a malformed phone book: refused at start with its line number, exit status 64; so are a
#     phone book anyone may write and an empty --phonebook or --ca.
# Usage: net_modem_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source_dir=$(realpath "$2")
peer="$source_dir/tests/e2e/frame_peer.py"
python=/usr/bin/python3   # Debian's python3, whose ssl module is OpenSSL's

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
command -v openssl >/dev/null 2>&1 || skip "openssl is not installed (Debian package openssl)"
"$python" -c 'import ssl' 2>/dev/null || skip "$python has no ssl module"
show_on_failure "the host's log" "$work/peer.log"
show_on_failure stderr "$work/stderr"

make_certificate() {   # name subject-alt-names
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -addext "subjectAltName=$2" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>"$work/openssl.log" || fail "openssl could not make a certificate"
}
make_certificate localhost "DNS:localhost,IP:127.0.0.1"
make_certificate other.example "DNS:other.example"

# ZANTCOMM.CFG: COM1, 9600 8N1, no pause, the number 555-0142; five claims.
write_config "$work" 1,9600,8,1,N 0 555-0142
"$python" - "$work" <<'PY'
import sys
work = sys.argv[1]
claims = [b"DOE JANE      19610412 99213 0040.00 M54.5",
          b"ROE RICHARD   19750930 99214 0065.00 J06.9",
          b"POE EDGAR     19800119 90658 0022.50 Z23",
          b"LOE ANNA      19900707 99203 0080.00 R51",
          b"MOE KARL      19551224 93000 0035.00 I10"]
open(f"{work}/CLAIMS.TXT", "wb").write(b"".join(c + b"\r\n" for c in claims))
open(f"{work}/expected", "wb").write(b"".join(c.ljust(110) + b"\n" for c in claims))
PY

start_host() {   # certificate-name host-arguments...
  local name=$1
  shift
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  rm -f "$work/port" "$work/peer.log" "$work/frames" "$work/status" "$work/stderr" "$work/trace"
  "$python" "$peer" --port-file "$work/port" --log "$work/peer.log" --frames "$work/frames" \
    --cert "$work/$name.pem" --key "$work/$name.key" --timeout 120 "$@" &
  peer_pid=$!
  wait_file "$work/port" 100
  [ -s "$work/port" ] || fail "the host did not start"
  port=$(cat "$work/port")
}

run_program() {   # zantcomm arguments...
  local args="" a
  for a in "$@"; do args+=" '$a'"; done
  open_pane 80 25 "$work" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --sound off --trace '$work/trace' $args 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
  # 90 s at most: a clean run takes about 10, one that gets no carrier about 30
  record_until "Press any key to resume Quilna." 900 || fail "the run did not reach the key prompt"
}

# A key ends the run; after a failure the program still hangs up first, which takes a while.
end_run() {
  tmux_ send-keys -t e2e x
  wait_file "$work/status" 400
  [ "$(cat "$work/status" 2>/dev/null)" = 1 ] || fail "exit status $(cat "$work/status" 2>/dev/null), not 1"
}

transferred_whole() {   # what
  pane_shows "File Transferred." || fail "$1: no \"File Transferred.\""
  end_run
  cmp -s "$work/frames" "$work/expected" || fail "$1: the host did not get every claim byte for byte"
}

# tls:// with the test's CA.
start_host localhost
run_program --com1 "tls://127.0.0.1:$port" --ca "$work/localhost.pem"
transferred_whole "tls://"
grep -q "TLS TLSv1\.[23] .*the carrier is .*CN *= *localhost" "$work/trace" || fail "the trace does not tell the TLS session"
grep -q "DOE JANE" "$work/trace" && fail "claim text in the trace"
grep -qi "insecure" "$work/stderr" && fail "a warning about --insecure that was not given"

# modem, and a phone book that names the same server with the number written otherwise.
start_host localhost
printf '# the carrier\n(555) 01.42  tls://localhost:%s\n' "$port" >"$work/phonebook"
run_program --com1 modem --phonebook "$work/phonebook" --ca "$work/localhost.pem"
transferred_whole "modem"

# A certificate for another name: no carrier, and why.
start_host other.example
run_program --com1 "tls://127.0.0.1:$port" --ca "$work/other.example.pem"
pane_shows "No response from carrier." || fail "wrong name: not \"No response from carrier.\""
pane_shows "File Transferred." && fail "wrong name: the file was sent"
end_run
grep -q "certificate verify failed" "$work/stderr" || fail "wrong name: stderr does not name the verification failure"

# The same with --insecure: the call goes through, and stderr says what was not done.
start_host other.example
run_program --com1 "tls://127.0.0.1:$port" --insecure
transferred_whole "--insecure"
grep -q "NOT verified" "$work/stderr" || fail "--insecure: no warning on stderr"

# A host that closes in the middle of the second frame.
start_host localhost --close-after 150
run_program --com1 "tls://127.0.0.1:$port" --ca "$work/localhost.pem"
pane_shows "File Transferred." && fail "mid-frame close: \"File Transferred.\""
pane_shows "ERROR - " || fail "mid-frame close: no failure message"
end_run

# A malformed phone book is refused before the window, with its line number.
printf '5550142 tls://127.0.0.1:1\n5550143 ftp://127.0.0.1:1\n' >"$work/phonebook"
status=0
(cd "$work" && "$zantcomm" --com1 modem --phonebook "$work/phonebook" </dev/null >/dev/null 2>"$work/stderr") || status=$?
[ "$status" = 64 ] || fail "malformed phone book: exit status $status, not 64"
grep -q "phonebook:2:" "$work/stderr" || fail "malformed phone book: the line number is not said"

# A phone book anyone may write, and empty file names, are refused before the window.
refused_at_start() {   # what expected-stderr zantcomm-arguments...
  local what=$1 said=$2
  shift 2
  status=0
  (cd "$work" && "$zantcomm" "$@" </dev/null >/dev/null 2>"$work/stderr") || status=$?
  [ "$status" = 64 ] || fail "$what: exit status $status, not 64"
  grep -qF -- "$said" "$work/stderr" || fail "$what: stderr says $(cat "$work/stderr")"
}
printf '5550142 tls://127.0.0.1:1\n' >"$work/phonebook"
chmod 0666 "$work/phonebook"
refused_at_start "a phone book anyone may write" "may be written by others" --com1 modem --phonebook "$work/phonebook"
refused_at_start "--phonebook ''" "--phonebook: the file name is empty" --com1 modem --phonebook ""
refused_at_start "--ca ''" "--ca: the file name is empty" --com1 "tls://127.0.0.1:1" --ca ""
echo "PASS"
