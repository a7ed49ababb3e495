#!/usr/bin/env bash
# The nightly examples the package ships: the systemd service and timer pass systemd-analyze
# verify (with ExecStart pointed at the built program), the service checks the night's options
# first and runs the program unattended with the phone book, waits for the network without
# network-online.target, lists the statuses a restart cannot mend, and the crontab line is the
# one in the README.
# Usage: nightly_units_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
src=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze is not installed (Debian package systemd)"
nightly="$src/examples/nightly"
mkdir -p "$work/units"
sed "s|/usr/bin/zantcomm|$zantcomm|" "$nightly/zantcomm-nightly.service" >"$work/units/zantcomm-nightly.service"
cp "$nightly/zantcomm-nightly.timer" "$work/units/"
# The manual page is not installed here: that one complaint is expected, any other fails.
systemd-analyze verify "$work/units/zantcomm-nightly.service" "$work/units/zantcomm-nightly.timer" >"$work/verify" 2>&1
grep -v "Command 'man zantcomm(1)' failed" "$work/verify" | grep -q . && fail "systemd-analyze: $(cat "$work/verify")"
service_line=$(grep '^ExecStart=' "$nightly/zantcomm-nightly.service")
for option in --unattended --retry --report --phonebook; do
  grep -q -- "$option" <<<"$service_line" || fail "the service does not run with $option"
done
grep -q '^ExecStartPre=.*/usr/bin/zantcomm --check --unattended ' "$nightly/zantcomm-nightly.service" \
  || fail "the service does not check the night's options first"
grep -q 'network-online' "$nightly/zantcomm-nightly.service" \
  && fail "the user unit names network-online.target, which a user manager does not have"
# Every status another start cannot mend, for a unit that adds Restart=; 75 is no failure at all.
grep -q '^RestartPreventExitStatus=2 4 5 6 64 65 69 74 77$' "$nightly/zantcomm-nightly.service" \
  || fail "the statuses a restart cannot mend are not all listed"
grep -q '^Type=oneshot$' "$nightly/zantcomm-nightly.service" || fail "the service is not a oneshot"
grep -q '^SuccessExitStatus=75$' "$nightly/zantcomm-nightly.service" || fail "a run turned away by the lock fails the unit"
grep -q '^Persistent=true$' "$nightly/zantcomm-nightly.timer" || fail "a night the machine was off is not caught up"
cron=$(grep -v '^#' "$nightly/crontab")
[ "$(wc -l <<<"$cron")" = 1 ] || fail "the crontab holds more than one line"
[[ "$cron" =~ ^[0-9]+\ [0-9]+\ \*\ \*\ \*\ cd\ .*\ \&\&\ /usr/bin/zantcomm\ --unattended\ .*--log\  ]] || fail "the crontab line: $cron"
grep -qF -- "$cron" "$src/README.md" || fail "the README's crontab line is not the one shipped"
echo PASS
