#!/usr/bin/env bash
# The real binary on a terminal that takes no output (a pseudo-terminal nobody reads, its output
# stopped): SIGTERM still ends the run, by that signal, and the report is still written though
# the summary line has nowhere to go. Only a hang would take the ten seconds allowed.
# Usage: stuck_terminal_test.sh PATH-TO-ZANTCOMM SOURCE-DIR
set -u
zantcomm=$(realpath "$1")
demo=$(realpath "$2")/examples/demo

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -x /usr/bin/python3 ] || skip "python3 is not installed (Debian package python3)"

cp "$demo/ZANTCOMM.CFG" "$demo/CLAIMS.TXT" "$work/"
cd "$work" || fail "no work directory"
/usr/bin/python3 - "$zantcomm" "$work/report" >"$work/log" 2>&1 <<'PY'
import errno, fcntl, os, pty, signal, struct, sys, termios, time

binary, report = sys.argv[1:3]
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.environ.update(TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    os.execv(binary, [binary, "--com1", "sim", "--sound", "off", "--report", report])

# The window drawn, the dial under way: then the terminal takes nothing more.
time.sleep(1.5)
stuck = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
for size in (4096, 256, 16, 1):
    try:
        while os.write(stuck, b"x" * size):
            pass
    except OSError as e:
        if e.errno != errno.EAGAIN:
            raise
termios.tcflow(slave, termios.TCOOFF)

started = time.monotonic()
os.kill(pid, signal.SIGTERM)
while time.monotonic() < started + 10:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        print("ended after %.2f s" % (time.monotonic() - started))
        sys.exit(0 if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM else 2)
    time.sleep(0.05)
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print("still running 10 s after SIGTERM")
sys.exit(1)
PY
status=$?
show_on_failure "the run" "$work/log"
[ "$status" = 0 ] || fail "SIGTERM did not end the run on a stuck terminal by that signal (status $status)"
grep -q '"outcome": "signal"' "$work/report" 2>/dev/null || fail "no report of the signal: $(cat "$work/report" 2>/dev/null)"
cat "$work/log"
echo "PASS"
