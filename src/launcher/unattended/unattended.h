// src/launcher/unattended/unattended.h — `zantcomm --unattended`: the run around the runs. One at a time (the
// lock), never a file twice by accident (the record of files sent), and calls again after a
// failure on the line, each attempt a whole new run of the program in a process of its own.
// The room's door: the rest of the launcher includes this header alone.
#pragma once
#include <functional>
#include <string>

#include "launcher/unattended/attempts.h"
#include "launcher/unattended/run_lock.h"
#include "launcher/unattended/run_log.h"
#include "launcher/unattended/sent_record.h"
#include "launcher/unattended/unattended_check.h"
#include "launcher/unattended/unattended_watch.h"

struct LauncherOptions;
struct ComPorts;
class FileSystem;

constexpr int EXIT_LINE_MAY_BE_UP = 6;   // "Manual disconnect needed!" or the carrier up after the hang-up
constexpr int EXIT_MAY_HAVE_BEEN_SENT = 65;   // EX_DATAERR: a run that died after the dial left it so
constexpr int EXIT_CANNOT_START = 69;    // the log, the state directory or the report unusable
constexpr int EXIT_IOERR = 74;           // the record of files sent cannot be written ahead or completed
constexpr int EXIT_LOCKED = 75;          // EX_TEMPFAIL: another unattended run holds the lock
constexpr int EXIT_NOPERM = 77;          // the state folder, a file in it or the log not trusted

struct UnattendedOptions {
    std::string log_path;                // "" for standard error
    RetryPolicy retry;
    bool resend = false;
    std::string version;                 // for the log's start lines
};

// One attempt: the whole program run, its report written to `report_fd`, its end the process's
// exit. Called in a child process; it never returns.
using AttemptBody = std::function<void(const LauncherOptions& options)>;

// An unattended run that ends before it could start (the command line, the log): its report
// says so all the same, replaced whole. Nothing for an empty path.
void report_early_end(const std::string& report_path, const char* keyword, const std::string& said, int status);

// Returns the status to exit with.
int run_unattended(const UnattendedOptions& unattended, const LauncherOptions& launcher, FileSystem& files,
                   const ComPorts& ports, const AttemptBody& attempt);
