// src/host/serve/log.h — the receiver's log: one line an event, on standard error (where the
// journal adds the time) or in a file with the time in front, reopened on SIGHUP for logrotate.
// Each line has its priority: `<N>` in front where standard error is the journal (which files
// it by that), a word in a file. Never claim text: callers pass counts, addresses and reasons.
#pragma once
#include <atomic>
#include <cstdarg>
#include <string>

// syslog's numbers, as the journal reads them.
enum class Priority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };
bool priority_of(const std::string& word, Priority& out);   // error, warning, notice, info, debug
const char* priority_name(Priority priority);

class Log {
public:
    explicit Log(std::string path = "", Priority least = Priority::info);   // empty path: standard error
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool open(std::string& error);
    bool reopen(std::string& error);
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));   // info
    void at(Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool shows(Priority priority) const { return priority <= least_.load(std::memory_order_relaxed); }
    void show_from(Priority least) { least_.store(least, std::memory_order_relaxed); }   // a reload's, any thread

private:
    void put(Priority priority, const char* format, va_list args);

    std::string path_;
    std::atomic<Priority> least_;
    bool journal_ = false;   // standard error is the journal's stream
    int fd_ = 2;
};
