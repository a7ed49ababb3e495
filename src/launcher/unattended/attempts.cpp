// src/launcher/attempts.cpp — the retry loop, and the report that lists its attempts.
#include "launcher/unattended/attempts.h"

#include <algorithm>

#include "launcher/outcome.h"
#include "launcher/unattended/unattended.h"
#include "launcher/unattended/run_log.h"

// Repeats a call until its result is not worth retrying or the attempts run out, and joins the
// attempts' reports into one JSON text. run_attempts() makes its calls and waits through the
// runner, and each attempt's exit status and lasting note decide whether another follows. A signal
// during a wait ends the loop at once.
int retry_wait_seconds(const RetryPolicy& policy, int attempt) {
    long long wait = policy.wait_seconds;
    // The first wait comes before attempt 2 and is not doubled: with a wait of 60 and a maximum of
    // 200, attempts 2, 3 and 4 wait 60, 120 and 200 seconds.
    for (int n = 2; n < attempt && wait < policy.max_wait_seconds; ++n) wait *= 2;
    return static_cast<int>(std::min<long long>(wait, policy.max_wait_seconds));
}

// This expects detailed statuses; a plain program status of 1 would end the calls after the first
// attempt.
bool worth_retrying(int exit_status) { return exit_status == EXIT_FAILED_ON_LINE; }

int unattended_exit_status(const RunOutcome& outcome, int detailed_status) {
    return outcome.manual_disconnect ? EXIT_LINE_MAY_BE_UP : detailed_status;
}

bool lasting_failure(const std::string& note) {
    static const char* const LASTING[] = {"certificate verify failed", "is not in the phone book"};
    for (const char* words : LASTING)
        if (note.find(words) != std::string::npos) return true;
    return false;
}

AttemptsEnd run_attempts(const RetryPolicy& policy, AttemptRunner& runner) {
    AttemptsEnd end;
    // Retries exclude the first call, so 2 retries allow 3 attempts.
    const int total = policy.retries + 1;
    for (int attempt = 1; attempt <= total; ++attempt) {
        if (attempt > 1) {
            int seconds = retry_wait_seconds(policy, attempt);
            run_log("calling again in %d s (attempt %d of %d)", seconds, attempt, total);
            int signal_number = runner.wait(seconds);
            if (signal_number != 0) {
                run_log("ended by signal %d while waiting to call again", signal_number);
                end.signal_in_wait = signal_number;
                // The signal's status replaces that of the last attempt, while the attempts
                // already made stay in the result.
                end.exit_status = 128 + signal_number;
                return end;
            }
        }
        end.attempts.push_back(runner.run(attempt));
        end.exit_status = end.attempts.back().exit_status;
        if (!worth_retrying(end.exit_status)) break;
        if (!end.attempts.back().lasting.empty()) {
            run_log("not called again: waiting will not mend %s", end.attempts.back().lasting.c_str());
            break;
        }
    }
    return end;
}

namespace {
std::string indented(const std::string& object, const std::string& margin) {
    std::string out = margin;
    for (size_t i = 0; i < object.size(); ++i) {
        out += object[i];
        // A final line end gets no margin after it, which would leave trailing blanks.
        if (object[i] == '\n' && i + 1 < object.size()) out += margin;
    }
    return out;
}

// An object's text without its closing brace and the line end before it.
std::string opened(const std::string& object) {
    size_t close = object.find_last_of('}');
    if (close == std::string::npos) return "{";
    size_t end = object.find_last_not_of(" \n", close - 1);
    return object.substr(0, end + 1);
}

std::string trimmed_object(const std::string& object) {
    size_t end = object.find_last_not_of(" \n");
    return end == std::string::npos ? "null" : object.substr(0, end + 1);
}
}  // namespace

std::string report_with_attempts(const std::string& last, const std::vector<AttemptResult>& attempts) {
    std::string out = opened(last) + ",\n  \"attempts\": [";
    for (size_t i = 0; i < attempts.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        // An attempt without a report becomes null, so places in the array still match the order
        // of the attempts.
        out += indented(attempts[i].report.empty() ? "null" : trimmed_object(attempts[i].report), "    ");
    }
    return out + (attempts.empty() ? "]\n}\n" : "\n  ]\n}\n");
}
