// tests/launcher/attempts_test.cpp — calling again: which ends are worth it, the waits in virtual
// time (a runner whose clock only moves when it is told to wait), a signal during a wait, and
// the report that lists every attempt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/outcome.h"
#include "launcher/unattended/unattended.h"
#include "support/transfer_fixture.h"

namespace {
// Each attempt ends with the next status of the list; waits move a virtual clock.
class ScriptedRunner : public AttemptRunner {
public:
    // `signal_at_wait` counts waits from 1. The default 0 matches none, because `wait` records
    // each wait before it compares.
    explicit ScriptedRunner(std::vector<int> statuses, int signal_at_wait = 0)
        : statuses_(std::move(statuses)), signal_at_wait_(signal_at_wait) {}
    AttemptResult run(int attempt) override {
        started_at.push_back(clock);
        AttemptResult result;
        // Attempts are numbered from 1, so attempt 1 takes `statuses_[0]`. A call beyond the
        // script makes `at` throw, so a retry the test did not expect fails it.
        result.exit_status = statuses_.at(static_cast<size_t>(attempt - 1));
        result.lasting = lasting;
        result.report = "{\n  \"outcome\": \"attempt " + std::to_string(attempt) + "\"\n}\n";
        clock += 30;   // an attempt that finds no carrier takes about this long
        return result;
    }
    int wait(int seconds) override {
        waits.push_back(seconds);
        // The interrupted wait is already in `waits`, but the clock stays where it was. With
        // `signal_at_wait_` 2, the first wait returns 0 and the second returns 15, the signal's
        // number.
        if (static_cast<int>(waits.size()) == signal_at_wait_) return 15;
        clock += seconds;
        return 0;
    }
    // Virtual seconds from 0, moved only by `run` and `wait`, so hours of waiting cost the test no
    // real time.
    long clock = 0;
    std::string lasting;                 // every attempt's
    std::vector<long> started_at;
    std::vector<int> waits;

private:
    std::vector<int> statuses_;
    int signal_at_wait_;
};
}  // namespace

// The attempt number is that of the call about to be made, so 2 gives the first wait. From 300 s,
// attempt 5 waits 300 * 2 * 2 * 2 = 2400 s; attempt 6 would wait 4800 s and is held to the ceiling
// of 3600 s. Doubling on to attempt 60 would pass the range of a 64-bit integer.
TEST(Attempts, WaitsDoubleFromTheFirstUpToTheCeiling) {
    struct Case { int wait, ceiling, attempt, expected; };
    const Case cases[] = {
        {300, 3600, 2, 300}, {300, 3600, 3, 600}, {300, 3600, 4, 1200}, {300, 3600, 5, 2400},
        {300, 3600, 6, 3600}, {300, 3600, 7, 3600}, {300, 3600, 60, 3600},   // never overflows
        {1, 3600, 2, 1},     {1, 3600, 3, 2},     {500, 400, 2, 400},        // a ceiling below the first wait
        {0, 3600, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("wait " + std::to_string(c.wait) + ", ceiling " + std::to_string(c.ceiling) + ", attempt " +
                     std::to_string(c.attempt));
        RetryPolicy policy;
        policy.wait_seconds = c.wait;
        policy.max_wait_seconds = c.ceiling;
        EXPECT_EQ(retry_wait_seconds(policy, c.attempt), c.expected);
    }
}

TEST(Attempts, OnlyAFailureOnTheLineCallsAgain) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        int retries;
        size_t attempts;
        int status;
        std::vector<int> waits;
        const char* lasting = "";
    };
    // `retries` counts the calls after the first, so 2 allows three calls. The cases that must
    // stop at once allow 5 retries but script a single status, so that only the status or the
    // lasting text can end them. The refused certificate has status 3, which is called again when
    // `lasting` is empty.
    const Case cases[] = {
        {"no carrier every time: three calls", {3, 3, 3}, 2, 3, 3, {1, 2}},
        {"the second call goes through", {3, 0}, 2, 2, 0, {1}},
        {"transferred at once", {0}, 5, 1, 0, {}},
        {"a configuration or claims fault is not retried", {4}, 5, 1, 4, {}},
        {"a device-error Abort is not retried", {2}, 5, 1, 2, {}},
        {"an attempt ended by a signal is not retried", {143}, 5, 1, 143, {}},
        {"no retries asked for", {3}, 0, 1, 3, {}},
        {"a line possibly still up is not called again", {6}, 5, 1, 6, {}},
        {"a refused certificate is not called again", {3}, 5, 1, 3, {}, "certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryPolicy policy;
        policy.retries = c.retries;
        policy.wait_seconds = 1;
        ScriptedRunner runner(c.statuses);
        runner.lasting = c.lasting;
        AttemptsEnd end = run_attempts(policy, runner);
        EXPECT_EQ(end.attempts.size(), c.attempts);
        EXPECT_EQ(end.exit_status, c.status);
        EXPECT_EQ(runner.waits, c.waits);
    }
}

// The policy's own default waits are used here. The second call starts at 0 + 30 + 300 = 330, the
// third at 330 + 30 + 600 = 960. Were waits counted from the start of a call, each start would
// come 30 s earlier per call made.
TEST(Attempts, EachCallStartsItsWaitAfterTheLastEnded) {
    RetryPolicy policy;
    policy.retries = 4;
    ScriptedRunner runner({3, 3, 3, 3, 3});
    run_attempts(policy, runner);
    // 30 s a call, then 300, 600, 1200, 2400 s of waiting.
    EXPECT_EQ(runner.started_at, (std::vector<long>{0, 330, 960, 2190, 4620}));
}

TEST(Attempts, ASignalInAWaitEndsAtOnceWithItsStatus) {
    RetryPolicy policy;
    policy.retries = 3;
    ScriptedRunner runner({3, 3, 3, 3}, 2);
    AttemptsEnd end = run_attempts(policy, runner);
    EXPECT_EQ(end.attempts.size(), 2u);
    EXPECT_EQ(end.signal_in_wait, 15);
    // The signal's status replaces the 3 of the last attempt, in the shell's form of 128 plus the
    // signal number.
    EXPECT_EQ(end.exit_status, 128 + 15);
}

TEST(Attempts, TheReportKeepsTheLastAttemptsFieldsAndListsEvery) {
    std::vector<AttemptResult> attempts(2);
    attempts[0].report = "{\n  \"outcome\": \"no-carrier\"\n}\n";
    attempts[1].report = "{\n  \"outcome\": \"transferred\",\n  \"exit_status\": 0\n}\n";
    // The last report stays at the top level with `attempts` added as its final field, and the
    // same report appears again as the last entry of the list, indented to its new depth.
    EXPECT_EQ(report_with_attempts(attempts[1].report, attempts),
              "{\n  \"outcome\": \"transferred\",\n  \"exit_status\": 0,\n  \"attempts\": [\n"
              "    {\n      \"outcome\": \"no-carrier\"\n    },\n"
              "    {\n      \"outcome\": \"transferred\",\n      \"exit_status\": 0\n    }\n  ]\n}\n");
    // With no call made the list is still written, empty, so a reader finds the field in either
    // case.
    EXPECT_EQ(report_with_attempts("{\n  \"outcome\": \"already-sent\"\n}\n", {}),
              "{\n  \"outcome\": \"already-sent\",\n  \"attempts\": []\n}\n");
    attempts[0].report.clear();   // an attempt that died before its report
    // The `null` holds the place of the attempt without a report, so an entry's position still
    // tells which attempt it was.
    EXPECT_NE(report_with_attempts(attempts[1].report, attempts).find("[\n    null,\n"), std::string::npos);
}

// The first two texts name causes that another call would meet again. A refused connection or a
// silent carrier may pass, so they must not count as lasting.
TEST(Attempts, WhatWaitingWillNotMendIsToldFromWhatTheLineSaid) {
    EXPECT_TRUE(lasting_failure("tls://localhost:17443: TLS handshake failed: certificate verify failed: self-signed certificate"));
    EXPECT_TRUE(lasting_failure("the number 555-0199 is not in the phone book /etc/zantcomm/phonebook"));
    EXPECT_FALSE(lasting_failure("tls://localhost:17443: cannot connect: Connection refused"));
    EXPECT_FALSE(lasting_failure("ERROR - No response from carrier."));
}

// A modem that keeps the carrier whatever it is told: the program says "Manual disconnect
// needed!", and the unattended status says the line may still be up, so no call follows.
TEST(Attempts, ALineThatMayStillBeUpHasAStatusOfItsOwn) {
    ModemScenario stubborn;
    stubborn.ignores_dtr = true;
    stubborn.carrier_never_drops = true;
    // The pass with the ordinary modem is the control: the same transfer must end as transferred
    // when the carrier does drop.
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "the carrier stays" : "the carrier drops");
        TransferRun run(claims_file(2), HostScript{}, stuck ? stubborn : ModemScenario{});
        for (int i = 0; i < 4; ++i) run.rig.machine.key('x');
        RunObserver observer;
        SimMachine& machine = run.rig.machine;
        // The fixture's own handler is kept and called after the observer's, since assigning a new
        // one alone would cut the fixture off from the video stores. The observer is captured by
        // reference, so the new handler is good only for this pass of the loop.
        auto fixture = machine.on_video_store;
        machine.on_video_store = [&observer, &machine, fixture](uint16_t offset, uint16_t cell) {
            observer.stored(offset, machine.video, transmission, machine.now());
            fixture(offset, cell);
        };
        int status = run.run();
        // The screens kept at key waits are handed over once the run is finished, but before
        // `ended`, so the observer has them when its outcome is asked for.
        for (const VideoMemory& screen : machine.screens_at_key_wait) observer.key_wait(screen);
        observer.ended(status);
        RunOutcome outcome = observer.outcome(transmission);
        int detailed = detailed_exit_status(outcome, status);
        EXPECT_EQ(unattended_exit_status(outcome, detailed), stuck ? EXIT_LINE_MAY_BE_UP : EXIT_TRANSFERRED);
        // Neither status leads to another call: one transfer is done, and the other may still hold
        // the line.
        EXPECT_FALSE(worth_retrying(unattended_exit_status(outcome, detailed)));
    }
}
