// src/launcher/run_log.cpp — the log's file opened safely, and its lines.
#include "launcher/unattended/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "launcher/unattended/state_trust.h"
#include "trust/file_trust.h"

namespace {
// Stamps each event with the UTC time and hands it to one descriptor, which is standard error
// until run_log_open puts a file in its place. The descriptor, the log's name and the told-once
// flag are process-wide and change together when a log is opened. A line is built in a fixed
// buffer on the stack; when the file cannot take it, standard error hears of it once per opened
// log.
int log_fd = STDERR_FILENO;
constexpr size_t LINE_BYTES = 512;
constexpr size_t PATH_BYTES = 256;
char log_name[PATH_BYTES] = "";
bool failure_told = false;

void tell_failure_once(int error) {
    if (failure_told) return;
    failure_told = true;
    char text[PATH_BYTES + 128];
    int n = std::snprintf(text, sizeof text, "zantcomm: cannot write the log %s: %s; the run goes on\n", log_name,
                          std::strerror(error));
    if (n > 0) {
        // snprintf returns the length it wanted, which a long strerror text could push past the
        // buffer; the min keeps the write inside it.
        ssize_t ignored = ::write(STDERR_FILENO, text, std::min(static_cast<size_t>(n), sizeof text - 1));
        (void)ignored;
    }
}
}  // namespace

bool run_log_to_file() { return log_fd != STDERR_FILENO; }

bool run_log_open(const std::string& path, std::string* error, bool* untrusted) {
    // O_NONBLOCK: a FIFO planted in the log's place must not hold the start up.
    int fd = open_state_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, error);
    if (fd < 0) {
        if (untrusted != nullptr) *untrusted = fd == TRUST_REFUSED;
        return false;
    }
    // The old log is closed only after the new one is open, so a failed open leaves logging as it
    // was.
    if (log_fd != STDERR_FILENO) ::close(log_fd);
    log_fd = fd;
    std::snprintf(log_name, sizeof log_name, "%s", path.c_str());
    failure_told = false;
    return true;
}

void utc_text(const struct timespec& t, char* out, size_t size) {
    struct tm parts{};
    gmtime_r(&t.tv_sec, &parts);
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
}

void run_log(const char* format, ...) {
    char line[LINE_BYTES];
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    utc_text(now, line, sizeof line);
    size_t used = std::strlen(line);
    line[used++] = ' ';
    va_list args;
    va_start(args, format);
    // With a 24-character stamp and a space, used is 25 and vsnprintf gets 486 bytes. A message of
    // 1000 characters is cut to 485, used becomes 510, and the newline makes 511 bytes.
    int n = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    if (n < 0) return;
    used = std::min(used + static_cast<size_t>(n), sizeof line - 2);
    // Plain text only: a byte that is not printable ASCII never reaches the log.
    for (size_t i = 0; i < used; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) >= 0x7F) line[i] = '?';
    line[used++] = '\n';
    // A log that cannot take a line must not stop the run.
    ssize_t written = ::write(log_fd, line, used);
    // A short write sets no errno, so it is told as a full disk.
    if (written != static_cast<ssize_t>(used) && log_fd != STDERR_FILENO) tell_failure_once(written < 0 ? errno : ENOSPC);
}
