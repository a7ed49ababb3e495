// src/host/serve/log.h — the receiver's log: one line an event, on standard error (where the
// journal adds the time) or in a file with the time in front, reopened on SIGHUP for logrotate.
// Never claim text: callers pass counts, addresses and reasons.
#pragma once
#include <string>

class Log {
public:
    explicit Log(std::string path = "");   // empty: standard error
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool open(std::string& error);
    bool reopen(std::string& error);
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string path_;
    int fd_ = 2;
};
