// tests/launcher/outcome_test.cpp — how a run ended, read from the program's records at the
// machine's hooks, across the ways a run can end: the keyword, the totals, the detailed exit
// status and the summary line.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "launcher/outcome.h"
#include "support/transfer_fixture.h"

namespace {
constexpr uint8_t ESC = 27;

struct Case {
    const char* name;
    std::function<void(TransferRun&)> set_up;   // keys and faults; without it, a key for every wait
    const char* keyword;
    int detailed_status;
    const char* summary;   // without the time taken
};

HostScript noisy_script() {
    const HostReply nak = host_answer(HOST_NAK);
    HostScript script;
    // Two NAKs on the first claim, an invalid answer on the second, one NAK on the third: the
    // window's NAK field shows the claim's count, the summary the whole run's.
    script.records = {{nak, nak}, {host_answer('?')}, {nak}};
    return script;
}

struct Observed {
    int status;
    RunOutcome outcome;
};

Observed observe(const Case& c, const HostScript& script = noisy_script(), const ModemScenario& modem = ModemScenario{}) {
    TransferRun run(claims_file(4), script, modem);
    RunObserver observer;
    if (c.set_up) c.set_up(run);
    auto also = run.on_screen;
    run.on_screen = [&observer, also](TransferRun& r) {
        observer.counts_seen(transmission);
        if (also) also(r);
    };
    if (!c.set_up)
        for (int i = 0; i < 4; ++i) run.rig.machine.key('x');
    int status = run.run();
    for (const VideoMemory& screen : run.rig.machine.screens_at_key_wait) observer.key_wait(screen);
    observer.ended(status);
    return Observed{status, observer.outcome(transmission)};
}

// ESC once the first claim is acknowledged.
void escape_after_first_claim(TransferRun& r) {
    r.on_screen = [typed = false](TransferRun& run) mutable {
        if (typed || transmission.ack_count != 1) return;
        run.rig.machine.key(ESC, run.rig.machine.now());
        run.rig.machine.key('x');
        typed = true;
    };
}

std::string without_time(const std::string& line) { return line.substr(0, line.rfind(", ")); }

TEST(Outcome, EachEndHasItsKeywordTotalsStatusAndSummary) {
    const Case cases[] = {
        {"finished, through NAKs and an invalid answer", nullptr, "transferred", 0,
         "zantcomm: \"File Transferred.\" 4 of 4 claims acknowledged, 3 NAKs, 1 invalid answer"},
        {"operator abort after the first claim", escape_after_first_claim,
         "operator-abort", 5, nullptr},
        {"device-error Abort reading the claims",
         [](TransferRun& r) {
             FileFault fault;
             fault.name = "CLAIMS.TXT";
             fault.error = DeviceError{11, true, 2};
             r.rig.machine.files.inject(fault);
             r.rig.machine.key('a');
         },
         "device-error-abort", 2,
         "zantcomm: \"Error: READ FAULT on drive C (Abort)\" 0 of 4 claims acknowledged, 0 NAKs, 0 invalid answers"},
        {"missing configuration", [](TransferRun& r) {
             r.rig.machine.files.remove("ZANTCOMM.CFG");
             r.rig.machine.key('x');
         },
         "config-not-found", 4,
         "zantcomm: \"ERROR - Configure file not found.\" 0 of 4 claims acknowledged, 0 NAKs, 0 invalid answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen = observe(c);
        EXPECT_STREQ(seen.outcome.keyword, c.keyword);
        EXPECT_EQ(detailed_exit_status(seen.outcome, seen.status), c.detailed_status);
        if (c.summary != nullptr) {
            EXPECT_EQ(without_time(summary_line(seen.outcome, 4, 1.0)), c.summary);
        }
    }
}

TEST(Outcome, FailuresOnTheLineAreToldApart) {
    ModemScenario silent;
    silent.answers = false;
    Observed no_carrier = observe(Case{}, noisy_script(), silent);
    EXPECT_STREQ(no_carrier.outcome.keyword, "no-carrier");
    EXPECT_EQ(no_carrier.outcome.said, "ERROR - No response from carrier.");
    EXPECT_EQ(detailed_exit_status(no_carrier.outcome, no_carrier.status), EXIT_FAILED_ON_LINE);

    Observed refused = observe(Case{}, HostScript{{std::vector<HostReply>(11, host_answer(HOST_NAK))}});
    EXPECT_STREQ(refused.outcome.keyword, "transmission-error");
    EXPECT_EQ(refused.outcome.naks, 11) << "every NAK, the last one that ended the claim too";
    EXPECT_EQ(detailed_exit_status(refused.outcome, refused.status), EXIT_FAILED_ON_LINE);
    EXPECT_EQ(refused.status, 1);
}

TEST(Outcome, AnOperatorAbortCountsWhatWasAcknowledgedBeforeIt) {
    Case abort{"abort", escape_after_first_claim, "", 0, nullptr};
    Observed seen = observe(abort);
    EXPECT_EQ(seen.status, 1) << "the default status stays the program's";
    EXPECT_EQ(seen.outcome.said, "Disconnect request has been made by user.");
    EXPECT_EQ(seen.outcome.acknowledged, 1);
}

TEST(Outcome, ASignalKeepsItsStatusAndSaysWhatTheWindowSaidLast) {
    RunObserver observer;
    observer.signalled(15);
    TransmissionState state{};
    RunOutcome outcome = observer.outcome(state);
    EXPECT_STREQ(outcome.keyword, "signal");
    EXPECT_EQ(detailed_exit_status(outcome, 143), 143);
    EXPECT_EQ(without_time(summary_line(outcome, -1, 0)), "zantcomm: \"ended by signal 15\" 0 claims acknowledged, 0 NAKs, 0 invalid answers");
}
}  // namespace
