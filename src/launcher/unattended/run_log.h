// src/launcher/unattended/run_log.h — the unattended run's log: one plain line an event, each stamped with
// its UTC time, to standard error or to --log FILE. Lines are written whole by one write(), so
// the attempts (child processes) and the run that waits between them never interleave a line.
#pragma once
#include <ctime>
#include <string>

// --log FILE: appended, created 0600, a regular file of one link only, never through a
// symbolic link, and never one another user may write (*untrusted then; its mode is left as
// it is). False and the reason when it cannot be. Without it the log is standard error.
bool run_log_open(const std::string& path, std::string* error, bool* untrusted = nullptr);
// True once --log FILE is open: standard error is then kept for what cron should mail.
bool run_log_to_file();
// One line; printf's format. A log that cannot take it is said once on standard error, and the
// run goes on. Never allocates: it runs inside the program's run.
void run_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "2026-12-24T22:00:03.120Z", as the log and the state record write a time.
void utc_text(const struct timespec& t, char* out, size_t size);
