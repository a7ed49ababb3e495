// src/host/serve/log.cpp — log lines, each one write(2), so that lines never interleave.
#include "host/serve/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/store/store.h"

namespace {
constexpr size_t LINE_BYTES = 1024;
}

Log::Log(std::string path) : path_(std::move(path)) {}

Log::~Log() {
    if (fd_ != 2) close(fd_);
}

bool Log::open(std::string& error) {
    if (path_.empty()) return true;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    // Loops on other threads may be writing: the new file takes the old descriptor's number in
    // one step, so none of them ever writes to a closed or reused one.
    if (fd_ != 2) {
        dup3(fd, fd_, O_CLOEXEC);
        close(fd);
    } else {
        fd_ = fd;
    }
    return true;
}

bool Log::reopen(std::string& error) { return open(error); }

void Log::line(const char* format, ...) {
    char text[LINE_BYTES];
    size_t at = 0;
    if (fd_ != 2) {
        utc_now_text(text, sizeof text);
        at = std::strlen(text);
        text[at++] = ' ';
    }
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + at, sizeof text - at - 1, format, args);
    va_end(args);
    if (n < 0) return;
    at = std::min(at + static_cast<size_t>(n), sizeof text - 2);
    // One event, one line, whatever a peer's name or an error text held.
    for (size_t i = 0; i < at; ++i)
        if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
    text[at++] = '\n';
    ssize_t ignored = write(fd_, text, at);
    (void)ignored;
}
