// src/launcher/unattended.cpp — the lock, the record, the attempts in child processes, and the
// report that lists them. Stop signals are taken through a signalfd: between attempts one ends
// the run at once; during an attempt it is passed on, so that the attempt hangs up first.
#include "launcher/unattended/unattended.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/claims_survey.h"
#include "launcher/launcher.h"
#include "launcher/report.h"
#include "launcher/unattended/report_file.h"

namespace {
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr size_t REPORT_MOST_BYTES = 64 * 1024;   // an attempt's report is a few hundred bytes

sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : STOP_SIGNALS) sigaddset(&set, s);
    sigaddset(&set, SIGCHLD);
    return set;
}

// A signal from the descriptor: its number, 0 for none.
int take_signal(int signal_fd) {
    struct signalfd_siginfo info{};
    ssize_t n = ::read(signal_fd, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

// What an attempt is about to send, for the record written ahead of its dial.
struct WriteAhead {
    bool wanted = false;                 // false without a digest to file it under
    std::string dir;
    SentTransfer transfer;
};

std::string time_now() {
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char text[40];
    utc_text(now, text, sizeof text);
    return text;
}

class ForkRunner : public AttemptRunner {
public:
    ForkRunner(const LauncherOptions& launcher, const AttemptBody& body, int signal_fd, sigset_t saved_mask,
               const WriteAhead& ahead, int attempts, const std::string& start)
        : launcher_(launcher), body_(body), signal_fd_(signal_fd), saved_mask_(saved_mask), ahead_(ahead),
          attempts_(attempts), start_(start) {}

    AttemptResult run(int attempt) override;
    int wait(int seconds) override;
    int stop_signal() const { return stop_signal_; }

private:
    [[noreturn]] void child(int report_fd);
    void reap(pid_t pid, bool* ended, AttemptResult* result);
    void follow(pid_t pid, int report_fd, int stderr_fd, AttemptResult* result);
    bool write_ahead(AttemptResult* result);
    void complete_record(const AttemptResult& result);

    const LauncherOptions& launcher_;
    const AttemptBody& body_;
    int signal_fd_;
    sigset_t saved_mask_;
    int stop_signal_ = 0;                // a stop signal passed on to an attempt
    WriteAhead ahead_;
    int attempts_;                       // at most
    std::string start_;                  // what each attempt's first line says
};

void ForkRunner::child(int report_fd) {
    ::close(signal_fd_);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    LauncherOptions options = launcher_;
    options.report_fd = report_fd;
    options.report_path.clear();
    body_(options);
    std::_Exit(EXIT_CANNOT_START);       // the body never returns; if it did, the attempt failed to start
}

void take_status(int raw, AttemptResult* result) {
    result->killed = !WIFEXITED(raw);
    result->exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void ForkRunner::reap(pid_t pid, bool* ended, AttemptResult* result) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) return;
    *ended = true;
    take_status(raw, result);
}

// WRITTEN_AHEAD_OF_THE_DIAL: the record says "started" before the attempt exists, so that a run
// that dies anywhere after it leaves the file marked as one that may have gone.
bool ForkRunner::write_ahead(AttemptResult* result) {
    if (!ahead_.wanted) return true;
    SentTransfer started = ahead_.transfer;
    started.time = time_now();
    started.state = SENT_STARTED;
    std::string error;
    if (sent_record_add(ahead_.dir, started, &error)) return true;
    result->cause = "cannot write ahead of the dial: " + error + ": not dialled";
    run_log("%s", result->cause.c_str());
    result->exit_status = EXIT_IOERR;
    return false;
}

// An attempt that ended on its own knows what it sent: a transfer is already in the record
// (the attempt wrote it); anything else did not go through. One that was killed may have sent
// it all: its "started" stays.
void ForkRunner::complete_record(const AttemptResult& result) {
    if (!ahead_.wanted || result.killed || result.exit_status == EXIT_IOERR) return;
    const SentTransfer* latest = sent_record_find(sent_record_load(ahead_.dir), ahead_.transfer.sha256);
    if (latest == nullptr || latest->state != SENT_STARTED) return;
    SentTransfer ended = ahead_.transfer;
    ended.time = time_now();
    ended.state = SENT_NOT_SENT;
    std::string error;
    if (!sent_record_add(ahead_.dir, ended, &error))
        run_log("cannot complete the record of files sent (%s): the next run will not send the file without --resend",
                error.c_str());
}

namespace {
constexpr size_t NOTE_MOST_BYTES = 1024;   // a longer line of the attempt's stderr is cut there

// The attempt's standard error, a line at a time, into the log; its last line is the cause
// that a failure names.
void take_stderr_lines(std::string* pending, const char* bytes, size_t count, AttemptResult* result) {
    pending->append(bytes, count);
    for (size_t end; (end = pending->find('\n')) != std::string::npos || pending->size() > NOTE_MOST_BYTES;) {
        std::string line = pending->substr(0, std::min(end, NOTE_MOST_BYTES));
        pending->erase(0, end == std::string::npos ? NOTE_MOST_BYTES : end + 1);
        if (line.empty()) continue;
        run_log("%s", line.c_str());
        const std::string own = "zantcomm: ";
        result->cause = line.rfind(own, 0) == 0 ? line.substr(own.size()) : line;
        if (lasting_failure(result->cause)) result->lasting = "\"" + result->cause + "\"";
    }
}

// Reads what is there; false at the end of the pipe or an error.
bool read_some(int fd, std::string* into, size_t most) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n > 0 && into->size() < most) into->append(chunk, static_cast<size_t>(n));
    return n > 0;
}
}  // namespace

AttemptResult ForkRunner::run(int attempt) {
    AttemptResult result;
    run_log("attempt %d of %d: %s", attempt, attempts_, start_.c_str());
    if (!write_ahead(&result)) return result;
    int report_pipe[2], stderr_pipe[2] = {-1, -1};
    // With a log file, the attempt's stderr is the log's: standard error stays for the one line.
    bool capture = run_log_to_file();
    if (pipe2(report_pipe, O_CLOEXEC) != 0 || (capture && pipe2(stderr_pipe, O_CLOEXEC) != 0)) {
        result.cause = std::string("cannot start an attempt: ") + std::strerror(errno);
        run_log("%s", result.cause.c_str());
        result.exit_status = EXIT_CANNOT_START;
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report_pipe[0]);
        if (capture) {
            ::close(stderr_pipe[0]);
            dup2(stderr_pipe[1], STDERR_FILENO);
        }
        child(report_pipe[1]);
    }
    ::close(report_pipe[1]);
    if (capture) ::close(stderr_pipe[1]);
    if (pid < 0) {
        result.cause = std::string("cannot start an attempt: ") + std::strerror(errno);
        run_log("%s", result.cause.c_str());
        ::close(report_pipe[0]);
        if (capture) ::close(stderr_pipe[0]);
        result.exit_status = EXIT_CANNOT_START;
        return result;
    }
    follow(pid, report_pipe[0], capture ? stderr_pipe[0] : -1, &result);
    run_log("attempt ended with status %d%s", result.exit_status, result.killed ? " (killed)" : "");
    complete_record(result);
    return result;
}

// Until the attempt has ended and its pipes are read: its report, its stderr, the stop signals
// passed on to it.
void ForkRunner::follow(pid_t pid, int report_fd, int stderr_fd, AttemptResult* result) {
    bool ended = false;
    std::string pending, ignored;
    struct pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {report_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    for (;;) {
        bool open_pipes = fds[1].fd >= 0 || fds[2].fd >= 0;
        if (ended && !open_pipes) break;
        // Once it has ended, what is left in the pipes is read; a descendant holding them open is not waited for.
        int ready = poll(fds, 3, ended ? 100 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (ended && ready == 0) break;
        if (fds[0].revents & POLLIN) {
            int signal_number = take_signal(signal_fd_);
            if (signal_number != 0 && signal_number != SIGCHLD) {
                stop_signal_ = signal_number;
                kill(pid, signal_number);
            }
        }
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) && !read_some(report_fd, &result->report, REPORT_MOST_BYTES))
            fds[1].fd = -1;
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            std::string got;
            bool more = read_some(stderr_fd, &got, NOTE_MOST_BYTES * 4);
            take_stderr_lines(&pending, got.data(), got.size(), result);
            if (!more) fds[2].fd = -1;
        }
        if (!ended) reap(pid, &ended, result);
    }
    take_stderr_lines(&pending, "\n", 1, result);
    ::close(report_fd);
    if (stderr_fd >= 0) ::close(stderr_fd);
    if (!ended) {   // poll itself failed: the child is waited for all the same
        int raw = 0;
        waitpid(pid, &raw, 0);
        take_status(raw, result);
    }
}

int ForkRunner::wait(int seconds) {
    struct timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    for (;;) {
        struct timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ms = (until.tv_sec - now.tv_sec) * 1000LL + (until.tv_nsec - now.tv_nsec) / 1000000;
        if (left_ms <= 0) return 0;
        struct pollfd fd = {signal_fd_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left_ms)) > 0) {
            int signal_number = take_signal(signal_fd_);
            if (signal_number != 0 && signal_number != SIGCHLD) return signal_number;
        }
    }
}

struct Survey {
    bool configured = false;
    CommConfig config{};
    ClaimsSurvey claims;
    int port = 0;
    std::string target;
};

Survey survey_run(FileSystem& files, const ComPorts& ports) {
    Survey survey;
    survey.configured = read_config_quietly(files, &survey.config) == 0;
    if (!survey.configured) return survey;
    survey.claims = survey_claims(files, survey.config.claims_path);
    for (int com = 0; com < COM_PORTS; ++com)
        if (COM_BASE[com] == survey.config.uart_base) {
            survey.port = com + 1;
            survey.target = ports.text[com];
        }
    return survey;
}

// A report of the launcher's own: the file already sent, or a signal between attempts.
RunRecord own_record(const Survey& survey, const struct timespec& started, const char* keyword, const std::string& said,
                     int exit_status) {
    RunRecord record;
    record.outcome.keyword = keyword;
    record.outcome.said = said;
    record.exit_status = exit_status;
    record.started = started;
    clock_gettime(CLOCK_REALTIME, &record.ended);
    record.seconds = static_cast<double>(record.ended.tv_sec - started.tv_sec) +
                     static_cast<double>(record.ended.tv_nsec - started.tv_nsec) / 1e9;
    if (survey.configured) {
        record.claims_name = survey.config.claims_path;
        record.claims = survey.claims;
        record.port = survey.port;
        record.target = survey.target;
    }
    return record;
}

// The already-sent rule: a transfer of the same bytes is in the record. Says so in the log.
const SentTransfer* find_sent(const std::string& dir, const Survey& survey, SentRecord* record) {
    *record = sent_record_load(dir);
    if (!record->damage.empty()) run_log("the record of files sent is damaged (%s): read as empty", record->damage.c_str());
    if (!survey.claims.read || survey.claims.refusal != 0) return nullptr;
    if (survey.claims.sha256.empty()) return nullptr;
    return sent_record_find(*record, survey.claims.sha256);
}

WriteAhead write_ahead_of(const std::string& dir, const Survey& survey) {
    WriteAhead ahead;
    ahead.wanted = survey.configured && survey.port != 0 && survey.claims.read && !survey.claims.sha256.empty();
    ahead.dir = dir;
    ahead.transfer.sha256 = survey.claims.sha256;
    ahead.transfer.size = survey.claims.size;
    ahead.transfer.claims = survey.claims.claims;
    ahead.transfer.port = survey.port;
    ahead.transfer.target = survey.target;
    return ahead;
}

// A claims file read whole whose digest could not be made (the TLS module missing): the record
// cannot say whether it went already.
bool unchecked(const Survey& survey) {
    return survey.claims.read && survey.claims.refusal == 0 && survey.claims.sha256.empty();
}

// How the run ends: its status, the report's text, and for a failure the one line that says why.
struct RunEnd {
    int status = EXIT_TRANSFERRED;
    std::string report;
    std::string cause;
};

// An end of the launcher's own, before or instead of any attempt: logged, and in the report.
RunEnd own_end(const Survey& survey, const struct timespec& started, const char* keyword, const std::string& said,
               int status) {
    run_log("%s", said.c_str());
    RunEnd end;
    end.status = status;
    end.report = report_with_attempts(report_json(own_record(survey, started, keyword, said, status)), {});
    end.cause = std::string(keyword) + ": " + said;
    return end;
}

// The report file is this run's at every end: replaced whole, never left as the night before's.
void replace_report(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    std::string error;
    if (!report_replace(path, text, &error)) run_log("--report %s: %s", path.c_str(), error.c_str());
}

std::string json_field(const std::string& object, const std::string& name) {
    std::string key = "\"" + name + "\": \"";
    size_t at = object.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = object.find('"', at);
    return end == std::string::npos ? "" : object.substr(at, end - at);
}

// Before any attempt: a file sent already, one that may have been, one the record cannot look up.
bool decided_before_dial(const UnattendedOptions& unattended, const std::string& dir, const Survey& survey,
                         const struct timespec& started, RunEnd* end) {
    SentRecord record;
    const SentTransfer* sent = find_sent(dir, survey, &record);
    if (!record.untrusted.empty()) {
        *end = own_end(survey, started, "not-trusted", record.untrusted + ": not dialled", EXIT_NOPERM);
        return true;
    }
    if (sent != nullptr && sent->state == SENT_TRANSFERRED && !unattended.resend) {
        std::string said = "already sent on " + sent->time;
        run_log("%s (%d claims, COM%d %s): not dialled; --resend sends it again", said.c_str(), sent->claims, sent->port,
                sent->target.c_str());
        *end = own_end(survey, started, "already-sent", said, EXIT_TRANSFERRED);
        return true;
    }
    if (sent != nullptr && sent->state == SENT_STARTED && !unattended.resend) {
        std::string said = "may have been sent on " + sent->time + " by a run that did not live to say (" +
                           std::to_string(sent->claims) + " claims, COM" + std::to_string(sent->port) + " " +
                           sent->target + "): not dialled; ask the carrier whether it came, then --resend sends it";
        *end = own_end(survey, started, "may-have-been-sent", said, EXIT_MAY_HAVE_BEEN_SENT);
        return true;
    }
    if (sent != nullptr && sent->state != SENT_NOT_SENT)
        run_log("%s on %s: sent again (--resend)", sent->state == SENT_STARTED ? "may have been sent" : "already sent",
                sent->time.c_str());
    // Never twice by accident: without the digest, only the operator's --resend sends it.
    if (unchecked(survey) && !unattended.resend) {
        *end = own_end(survey, started, "unchecked",
                       "the claims file has no SHA-256, so the record of files sent cannot say whether it went: "
                       "not dialled; --resend sends it without that look",
                       EXIT_FAILED_BEFORE_LINE);
        return true;
    }
    if (unchecked(survey)) run_log("the claims file has no SHA-256: sent without a look at the record (--resend)");
    return false;
}

const char* policy_name(DeviceErrorPolicy policy) {
    switch (policy) {
    case DeviceErrorPolicy::retry: return "retry";
    case DeviceErrorPolicy::ignore: return "ignore";
    case DeviceErrorPolicy::abort: return "abort";
    case DeviceErrorPolicy::standard: break;
    }
    return "standard";
}

// The run's first line, and each attempt's: enough to tell this night's entries from the last one's.
std::string start_text(const UnattendedOptions& unattended, const LauncherOptions& launcher, const Survey& survey) {
    std::string claims = !survey.configured ? "not configured"
                         : survey.claims.read ? std::string(survey.config.claims_path) + " (" +
                                                    std::to_string(survey.claims.size) + " bytes, " +
                                                    std::to_string(survey.claims.claims) + " claims, SHA-256 " +
                                                    (survey.claims.sha256.empty() ? "none" : survey.claims.sha256) + ")"
                                              : std::string(survey.config.claims_path) + " (" + survey.claims.problem + ")";
    char policy[160];
    std::snprintf(policy, sizeof policy, "policy: %d retr%s, waits %d s to %d s, device errors %s (at most %d Retries)%s",
                  unattended.retry.retries, unattended.retry.retries == 1 ? "y" : "ies", unattended.retry.wait_seconds,
                  unattended.retry.max_wait_seconds, policy_name(launcher.on_device_error), launcher.device_retries,
                  unattended.resend ? ", --resend" : "");
    return "zantcomm " + unattended.version + ", claims file " + claims + ", COM" + std::to_string(survey.port) + " " +
           survey.target + "; " + policy;
}

// The attempts, with the stop signals taken through a signalfd.
RunEnd run_attempts_watched(const UnattendedOptions& unattended, const LauncherOptions& launcher,
                            const AttemptBody& attempt, const std::string& dir, const Survey& survey,
                            const struct timespec& started, const std::string& start) {
    LauncherOptions options = launcher;
    options.claims_in_file = survey.claims.read && survey.claims.refusal == 0 ? survey.claims.claims : -1;
    sigset_t signals = watched_signals(), saved;
    sigprocmask(SIG_BLOCK, &signals, &saved);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        return own_end(survey, started, "cannot-start", std::string("cannot watch for signals: ") + std::strerror(errno),
                       EXIT_CANNOT_START);
    }
    ForkRunner runner(options, attempt, signal_fd, saved, write_ahead_of(dir, survey), unattended.retry.retries + 1,
                      start);
    AttemptsEnd attempts = run_attempts(unattended.retry, runner);
    ::close(signal_fd);
    sigprocmask(SIG_SETMASK, &saved, nullptr);

    RunEnd end;
    end.status = attempts.exit_status;
    std::string last = attempts.attempts.empty() ? std::string() : attempts.attempts.back().report;
    std::string cause = attempts.attempts.empty() ? std::string() : attempts.attempts.back().cause;
    if (attempts.signal_in_wait != 0 || last.empty()) {
        std::string said = attempts.signal_in_wait != 0
                               ? "ended by signal " + std::to_string(attempts.signal_in_wait) + " while waiting to call again"
                               : cause.empty() ? "the attempt wrote no report" : cause;
        const char* keyword = attempts.signal_in_wait != 0 ? "signal"
                              : end.status == EXIT_IOERR   ? "not-recorded"
                                                           : "unknown";
        last = report_json(own_record(survey, started, keyword, said, end.status));
    }
    end.report = report_with_attempts(last, attempts.attempts);
    std::string keyword = json_field(last, "outcome"), said = json_field(last, "message");
    end.cause = keyword + ", status " + std::to_string(end.status) + ": " + (cause.empty() ? said : cause);
    if (end.status == EXIT_LINE_MAY_BE_UP)
        run_log("the line may still be up: check the modem and the line before the next call");
    run_log("ended with status %d after %zu attempt%s", end.status, attempts.attempts.size(),
            attempts.attempts.size() == 1 ? "" : "s");
    return end;
}

// With the lock held: the record, the attempts.
RunEnd run_locked(const UnattendedOptions& unattended, const LauncherOptions& launcher, FileSystem& files,
                  const ComPorts& ports, const AttemptBody& attempt, const std::string& dir,
                  const struct timespec& started) {
    Survey survey = survey_run(files, ports);
    std::string start = start_text(unattended, launcher, survey);
    run_log("unattended run: %s", start.c_str());
    RunEnd end;
    if (decided_before_dial(unattended, dir, survey, started, &end)) return end;
    return run_attempts_watched(unattended, launcher, attempt, dir, survey, started, start);
}

RunEnd run_all(const UnattendedOptions& unattended, const LauncherOptions& launcher, FileSystem& files,
               const ComPorts& ports, const AttemptBody& attempt) {
    struct timespec started{};
    clock_gettime(CLOCK_REALTIME, &started);
    Survey none;
    std::string dir = launcher.state_dir.empty() ? default_state_dir() : launcher.state_dir, error;
    if (!report_writable(launcher.report_path, &error))
        return own_end(none, started, "cannot-start", "--report " + launcher.report_path + ": " + error, EXIT_CANNOT_START);
    if (!state_dir_make(dir, &error)) return own_end(none, started, "cannot-start", "cannot start: " + error, EXIT_CANNOT_START);
    // TRUSTED_BEFORE_LOADED: another user's hand on the folder could say a file went that never
    // did. Each of its files is opened through the trust check, which judges the folder too.
    int lock_fd = -1;
    std::string holder;
    int locked = run_lock_take(dir, &lock_fd, &holder);
    if (locked == -2) return own_end(none, started, "not-trusted", holder + ": not dialled", EXIT_NOPERM);
    if (locked == 0)
        return own_end(none, started, "locked", "another unattended run holds the lock (" + holder + "): not started",
                       EXIT_LOCKED);
    if (locked < 0) return own_end(none, started, "cannot-start", "cannot take the lock: " + holder, EXIT_CANNOT_START);
    RunEnd end = run_locked(unattended, launcher, files, ports, attempt, dir, started);
    run_lock_release(lock_fd);
    return end;
}
}  // namespace

void report_early_end(const std::string& report_path, const char* keyword, const std::string& said, int status) {
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    replace_report(report_path, report_with_attempts(report_json(own_record(Survey{}, now, keyword, said, status)), {}));
}

int run_unattended(const UnattendedOptions& unattended, const LauncherOptions& launcher, FileSystem& files,
                   const ComPorts& ports, const AttemptBody& attempt) {
    RunEnd end = run_all(unattended, launcher, files, ports, attempt);
    replace_report(launcher.report_path, end.report);
    // cron mails what a job writes: nothing for a good night, one line for a bad one.
    if (end.status != EXIT_TRANSFERRED && run_log_to_file()) std::fprintf(stderr, "zantcomm: %s\n", end.cause.c_str());
    return end.status;
}
