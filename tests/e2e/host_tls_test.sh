#!/usr/bin/env bash
# The real program through its network modem to the real receiver: over TLS with a certificate
# made here, the store then holds exactly the claims file's lines, in order, the call complete,
# and `export` gives them back; over a noisy line (a proxy that flips bits both ways) NAKs and
# resends happen and still every line arrives, the resend flagged, never silent.
# Usage: host_tls_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
source_dir=$(realpath "$2")
host_bin="${ZANTCOMM_HOST:-$(dirname "$zantcomm")/src/host/zantcomm-host}"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tmux
[ -x "$host_bin" ] || skip "no zantcomm-host next to $zantcomm"
command -v openssl >/dev/null || skip "openssl is not installed (Debian package openssl)"
command -v python3 >/dev/null || skip "python3 is not installed"
"$zantcomm" --help 2>&1 | grep -q 'tls://' || skip "this zantcomm has no network modem (tls:// not in --help)"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/host.key" -out "$work/host.pem" \
  >/dev/null 2>&1 || fail "openssl could not make the certificate"

mkdir -p "$work/run"
cp "$source_dir/examples/demo/ZANTCOMM.CFG" "$source_dir/examples/demo/CLAIMS.TXT" "$work/run/"
# The claims file's lines as the store should give them back: up to a Ctrl-Z, trailing blanks off.
python3 - "$work/run/CLAIMS.TXT" >"$work/expected" <<'PY'
import sys
data = open(sys.argv[1], "rb").read().split(b"\x1a")[0]
for line in data.split(b"\r\n"):
    if line:
        sys.stdout.buffer.write(line.rstrip(b" ") + b"\n")
PY
lines=$(wc -l <"$work/expected")

start_host() {   # store listen log
  "$host_bin" serve --listen "$2" --cert "$work/host.pem" --key "$work/host.key" --store "$1" 2>"$3" &
  host_pid=$!
  wait_until 100 grep -q 'listening on' "$3" || fail "the receiver did not start"
  host_port=$(grep -o 'listening on [a-z]*://127.0.0.1:[0-9]*' "$3" | sed 's/.*://')
}
stop_host() {
  kill -TERM "$host_pid"
  wait "$host_pid"
  host_pid=
}

run_program() {   # target, then more options
  rm -f "$work/status"
  open_pane 80 25 "$work/run" \
    "env LANG=C.UTF-8 LC_ALL=C.UTF-8 '$zantcomm' --com1 $* --sound off 2>'$work/stderr'; echo \$? > '$work/status'; sleep 60"
  record_until "Press any key to resume Quilna." 1200 || fail "the run did not end within 120 s"
  tmux_ capture-pane -p -t e2e | grep -qF "File Transferred." || fail "no 'File Transferred.'"
  end_with_key
}

exported() {   # store call resends
  "$host_bin" export --call "$2" --resends "$3" --store "$1" | tr -d '\r'
}

# 1. Over TLS, a clean line.
show_on_failure "the receiver over TLS" "$work/tls.log"
show_on_failure "the program's stderr" "$work/stderr"
start_host "$work/tls.db" "tls://127.0.0.1:0" "$work/tls.log"
run_program "tls://localhost:$host_port" --ca "$work/host.pem"
stop_host
"$host_bin" calls --store "$work/tls.db" >"$work/calls" || fail "calls"
show_on_failure "the calls over TLS" "$work/calls"
grep -qE "^ +1 .* complete +$lines +$lines +0 +0 +0$" "$work/calls" || fail "not one complete call of $lines frames, all acknowledged"
"$host_bin" calls --format csv --store "$work/tls.db" | grep -q ',complete,EOT,' || fail "the call's reason is not EOT"
exported "$work/tls.db" 1 keep >"$work/got" || fail "export"
diff "$work/expected" "$work/got" >"$work/diff" || { show_on_failure diff "$work/diff"; fail "the store does not hold exactly the file's lines"; }

# 2. Over a noisy line: a flipped bit in the 3rd frame's data and in the 5th frame's CR on the way
# up, and in the 2nd and 7th answers on the way down (an ACK the program takes for an invalid answer).
show_on_failure "the receiver behind the noisy line" "$work/noisy.log"
start_host "$work/noisy.db" "tcp://127.0.0.1:0" "$work/noisy.log"
python3 "$(dirname "${BASH_SOURCE[0]}")/noisy_proxy.py" "$work/proxy.port" "$host_port" \
  "$((1 + 2 * 112 + 20)),$((1 + 4 * 112 + 111))" "1,6" &
peer_pid=$!
wait_file "$work/proxy.port" 100 || fail "the noisy proxy did not start"
run_program "tcp://127.0.0.1:$(cat "$work/proxy.port")"
stop_host
"$host_bin" calls --store "$work/noisy.db" >"$work/calls" || fail "calls"
show_on_failure "the calls over the noisy line" "$work/calls"
read -r _ _ _ outcome frames acked naks resends _ < <(awk 'NR == 2' "$work/calls")
[ "$outcome" = complete ] || fail "the noisy call is not complete"
[ "$naks" -ge 2 ] || fail "the corrupted frames drew $naks NAKs, not 2"
[ "$resends" -ge 1 ] || fail "no resend flagged after the corrupted ACKs"
[ "$acked" = $((lines + resends)) ] || fail "$acked ACKs for $lines lines and $resends resends"
exported "$work/noisy.db" 1 omit >"$work/got" || fail "export"
diff "$work/expected" "$work/got" >"$work/diff" || { show_on_failure diff "$work/diff"; fail "the noisy line lost or changed a line"; }
[ "$(exported "$work/noisy.db" 1 mark | grep -c '^? ')" = "$resends" ] || fail "the resends are not marked in the export"
echo "PASS: $lines lines over TLS; over the noisy line $naks NAKs and $resends resend(s) flagged, every line there"
