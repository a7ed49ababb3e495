// src/launcher/unattended/attempts.h — calling again as a careful operator would: after a failure on the
// line only, each attempt a whole new run, the waits doubling up to a ceiling.
#pragma once
#include <string>
#include <vector>

struct RetryPolicy {
    int retries = 0;                     // --retry: calls after the first
    int wait_seconds = 300;              // --retry-wait: before the first of them
    int max_wait_seconds = 3600;         // --retry-max-wait: the waits' ceiling
};

// The wait before attempt `attempt` (2 is the first retry): doubled after each failed one, capped.
int retry_wait_seconds(const RetryPolicy& policy, int attempt);
// Only a failure on the line (no carrier, no response, NAKs, a cut line) is worth another call:
// a configuration, a claims file or a device-error Abort would fail the same way again.
bool worth_retrying(int exit_status);
// A note of the attempt's that says waiting will not mend it, though the line failed: the
// carrier's certificate refused, a number the phone book does not have.
bool lasting_failure(const std::string& note);

struct RunOutcome;
// An unattended attempt's status: the detailed one, but EXIT_LINE_MAY_BE_UP where the line may
// still be up, since nobody is there to hang up by hand and another call must wait for someone
// to look at the line.
int unattended_exit_status(const RunOutcome& outcome, int detailed_status);

struct AttemptResult {
    int exit_status = 0;
    std::string report;                  // the attempt's JSON object; "" when it wrote none
    bool killed = false;                 // ended by a signal it did not handle: it may have sent anything
    std::string cause;                   // the last line it had for standard error, if any
    std::string lasting;                 // a note that no wait mends, if it had one
};

// What the attempts need from the world: a whole run, and a wait that a signal cuts short.
class AttemptRunner {
public:
    virtual ~AttemptRunner() = default;
    virtual AttemptResult run(int attempt) = 0;
    virtual int wait(int seconds) = 0;   // 0 when the time is up, else the signal that came
};

struct AttemptsEnd {
    std::vector<AttemptResult> attempts;
    int exit_status = 0;                 // the last attempt's, or 128 + the signal in a wait
    int signal_in_wait = 0;
};
AttemptsEnd run_attempts(const RetryPolicy& policy, AttemptRunner& runner);

// The last attempt's report with every attempt's under "attempts".
std::string report_with_attempts(const std::string& last, const std::vector<AttemptResult>& attempts);
