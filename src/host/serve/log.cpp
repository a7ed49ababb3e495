// src/host/serve/log.cpp — log lines, each one write(2), so that lines never interleave.
#include "host/serve/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/store/store.h"

namespace {
constexpr size_t LINE_BYTES = 1024;

struct Named { Priority priority; const char* name; };
constexpr Named PRIORITIES[] = {{Priority::error, "error"}, {Priority::warning, "warning"}, {Priority::notice, "notice"},
                                {Priority::info, "info"}, {Priority::debug, "debug"}};

// The journal names the stream it gave us as DEVICE:INODE; standard error redirected elsewhere
// by the unit or a shell keeps the variable but not the stream.
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st{};
    return fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}
}  // namespace

bool priority_of(const std::string& word, Priority& out) {
    for (const Named& n : PRIORITIES)
        if (word == n.name) {
            out = n.priority;
            return true;
        }
    return false;
}

const char* priority_name(Priority priority) {
    for (const Named& n : PRIORITIES)
        if (n.priority == priority) return n.name;
    return "info";
}

Log::Log(std::string path, Priority least) : path_(std::move(path)), least_(least), journal_(path_.empty() && stderr_is_journal()) {}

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
    va_list args;
    va_start(args, format);
    put(Priority::info, format, args);
    va_end(args);
}

void Log::at(Priority priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    put(priority, format, args);
    va_end(args);
}

void Log::put(Priority priority, const char* format, va_list args) {
    if (!shows(priority)) return;
    char text[LINE_BYTES];
    int head = 0;
    if (journal_) {
        head = std::snprintf(text, sizeof text, "<%d>", static_cast<int>(priority));
    } else if (fd_ != 2) {
        char now[32];
        utc_now_text(now, sizeof now);
        head = std::snprintf(text, sizeof text, "%s %s ", now, priority_name(priority));
    } else if (priority <= Priority::warning) {
        head = std::snprintf(text, sizeof text, "%s: ", priority_name(priority));
    }
    size_t at = static_cast<size_t>(head);
    int n = std::vsnprintf(text + at, sizeof text - at - 1, format, args);
    if (n < 0) return;
    at = std::min(at + static_cast<size_t>(n), sizeof text - 2);
    // One event, one line, whatever a peer's name or an error text held.
    for (size_t i = static_cast<size_t>(head); i < at; ++i)
        if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
    text[at++] = '\n';
    ssize_t ignored = write(fd_, text, at);
    (void)ignored;
}
