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

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "launcher/claims_survey.h"
#include "launcher/launcher.h"
#include "launcher/report.h"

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

class ForkRunner : public AttemptRunner {
public:
    ForkRunner(const LauncherOptions& launcher, const AttemptBody& body, int signal_fd, sigset_t saved_mask)
        : launcher_(launcher), body_(body), signal_fd_(signal_fd), saved_mask_(saved_mask) {}

    AttemptResult run(int attempt) override;
    int wait(int seconds) override;
    int stop_signal() const { return stop_signal_; }

private:
    [[noreturn]] void child(int report_fd);
    void reap(pid_t pid, bool* ended, int* status);

    const LauncherOptions& launcher_;
    const AttemptBody& body_;
    int signal_fd_;
    sigset_t saved_mask_;
    int stop_signal_ = 0;                // a stop signal passed on to an attempt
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

void ForkRunner::reap(pid_t pid, bool* ended, int* status) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) return;
    *ended = true;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

AttemptResult ForkRunner::run(int) {
    AttemptResult result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run_log("cannot start an attempt: %s", std::strerror(errno));
        result.exit_status = EXIT_CANNOT_START;
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        child(pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
        run_log("cannot start an attempt: %s", std::strerror(errno));
        ::close(pipe_fds[0]);
        result.exit_status = EXIT_CANNOT_START;
        return result;
    }
    bool ended = false, report_done = false;
    while (!ended || !report_done) {
        struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
        if (poll(fds, report_done ? 1 : 2, report_done ? 100 : -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            int signal_number = take_signal(signal_fd_);
            if (signal_number != 0 && signal_number != SIGCHLD) {
                stop_signal_ = signal_number;
                kill(pid, signal_number);
            }
        }
        if (!report_done && (fds[1].revents & (POLLIN | POLLHUP))) {
            char chunk[4096];
            ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
            if (n > 0 && result.report.size() < REPORT_MOST_BYTES) result.report.append(chunk, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR)) report_done = true;
        }
        reap(pid, &ended, &result.exit_status);
    }
    ::close(pipe_fds[0]);
    if (!ended) {   // poll itself failed: the child is waited for all the same
        int raw = 0;
        waitpid(pid, &raw, 0);
        result.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    run_log("attempt ended with status %d", result.exit_status);
    return result;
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

void write_report(int fd, const std::string& path, const std::string& text) {
    if (fd < 0) return;
    std::string error;
    if (!report_write_text(fd, text, &error)) run_log("--report %s: %s", path.c_str(), error.c_str());
}

// The already-sent rule: a transfer of the same bytes is in the record. Says so in the log.
const SentTransfer* find_sent(const std::string& dir, const Survey& survey, SentRecord* record) {
    *record = sent_record_load(dir);
    if (!record->damage.empty()) run_log("the record of files sent is damaged (%s): read as empty", record->damage.c_str());
    if (!survey.claims.read || survey.claims.refusal != 0) return nullptr;
    if (survey.claims.sha256.empty()) return nullptr;
    return sent_record_find(*record, survey.claims.sha256);
}

// A claims file read whole whose digest could not be made (the TLS module missing): the record
// cannot say whether it went already.
bool unchecked(const Survey& survey) {
    return survey.claims.read && survey.claims.refusal == 0 && survey.claims.sha256.empty();
}
}  // namespace

namespace {
// With the lock held: the report, the record, the attempts.
int run_locked(const UnattendedOptions& unattended, const LauncherOptions& launcher, FileSystem& files,
               const ComPorts& ports, const AttemptBody& attempt, const std::string& dir, const struct timespec& started) {
    // Opened once the lock is ours: a second run must not empty the first one's report.
    std::string error;
    int report_fd = -1;
    if (!launcher.report_path.empty() && (report_fd = report_open(launcher.report_path, &error)) < 0) {
        run_log("--report %s: %s", launcher.report_path.c_str(), error.c_str());
        return EXIT_CANNOT_START;
    }

    Survey survey = survey_run(files, ports);
    SentRecord record;
    const SentTransfer* sent = find_sent(dir, survey, &record);
    if (sent != nullptr && !unattended.resend) {
        std::string said = "already sent on " + sent->time;
        run_log("%s (%d claims, COM%d %s): not dialled; --resend sends it again", said.c_str(), sent->claims, sent->port,
                sent->target.c_str());
        write_report(report_fd, launcher.report_path,
                     report_with_attempts(report_json(own_record(survey, started, "already-sent", said, 0)), {}));
        return EXIT_TRANSFERRED;
    }
    if (sent != nullptr) run_log("already sent on %s: sent again (--resend)", sent->time.c_str());
    // Never twice by accident: without the digest, only the operator's --resend sends it.
    if (unchecked(survey) && !unattended.resend) {
        std::string said = "the claims file has no SHA-256, so the record of files sent cannot say whether it went";
        run_log("%s: not dialled; --resend sends it without that look", said.c_str());
        write_report(report_fd, launcher.report_path,
                     report_with_attempts(report_json(own_record(survey, started, "unchecked", said,
                                                                 EXIT_FAILED_BEFORE_LINE)), {}));
        return EXIT_FAILED_BEFORE_LINE;
    }
    if (unchecked(survey)) run_log("the claims file has no SHA-256: sent without a look at the record (--resend)");

    LauncherOptions options = launcher;
    options.claims_in_file = survey.claims.read && survey.claims.refusal == 0 ? survey.claims.claims : -1;
    sigset_t signals = watched_signals(), saved;
    sigprocmask(SIG_BLOCK, &signals, &saved);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        run_log("cannot watch for signals: %s", std::strerror(errno));
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (report_fd >= 0) ::close(report_fd);
        return EXIT_CANNOT_START;
    }
    ForkRunner runner(options, attempt, signal_fd, saved);
    AttemptsEnd end = run_attempts(unattended.retry, runner);
    ::close(signal_fd);
    sigprocmask(SIG_SETMASK, &saved, nullptr);

    std::string last = end.attempts.empty() ? std::string() : end.attempts.back().report;
    if (end.signal_in_wait != 0 || last.empty()) {
        std::string said = end.signal_in_wait != 0 ? "ended by signal " + std::to_string(end.signal_in_wait) +
                                                         " while waiting to call again"
                                                   : "the attempt wrote no report";
        const char* keyword = end.signal_in_wait != 0 ? "signal" : "unknown";
        last = report_json(own_record(survey, started, keyword, said, end.exit_status));
    }
    write_report(report_fd, launcher.report_path, report_with_attempts(last, end.attempts));
    run_log("ended with status %d after %zu attempt%s", end.exit_status, end.attempts.size(),
            end.attempts.size() == 1 ? "" : "s");
    return end.exit_status;
}
}  // namespace

int run_unattended(const UnattendedOptions& unattended, const LauncherOptions& launcher, FileSystem& files,
                   const ComPorts& ports, const AttemptBody& attempt) {
    struct timespec started{};
    clock_gettime(CLOCK_REALTIME, &started);
    std::string dir = launcher.state_dir.empty() ? default_state_dir() : launcher.state_dir, error;
    if (!state_dir_make(dir, &error)) {
        run_log("cannot start: %s", error.c_str());
        return EXIT_CANNOT_START;
    }
    int lock_fd = -1;
    std::string holder;
    int locked = run_lock_take(dir, &lock_fd, &holder);
    if (locked == 0) {
        run_log("another unattended run holds the lock (%s): not started", holder.c_str());
        return EXIT_LOCKED;
    }
    if (locked < 0) {
        run_log("cannot take the lock: %s", holder.c_str());
        return EXIT_CANNOT_START;
    }
    int status = run_locked(unattended, launcher, files, ports, attempt, dir, started);
    ::close(lock_fd);
    return status;
}
