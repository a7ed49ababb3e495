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
    // Without the time taken because that part is cut off before comparing; null skips the summary
    // check altogether, as the operator abort's case does.
    const char* summary;   // without the time taken
};

HostScript noisy_script() {
    // The replies listed for a claim are given to its successive sendings, and a claim with none
    // left is acknowledged: two NAKs and one NAK make the 3 in the first case's summary, '?' is
    // its 1 invalid answer, and the fourth claim, not listed, still brings the count to 4 of 4.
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

// The observer fed as the launcher feeds it: at every store, then at every key wait.
Observed observe_run(TransferRun& run) {
    RunObserver observer;
    // The hook already in place is kept and called after the observer's, since assigning
    // on_video_store replaces it. The new hook holds references to locals, so the machine must not
    // be run again once this function has returned.
    auto fixture = run.rig.machine.on_video_store;
    SimMachine& machine = run.rig.machine;
    machine.on_video_store = [&observer, &machine, fixture](uint16_t offset, uint16_t cell) {
        observer.stored(offset, machine.video, transmission, machine.now());
        fixture(offset, cell);
    };
    int status = run.run();
    // The screens were saved during the run and are handed over in order once it has ended, so the
    // observer sees every store before the first key wait, and ended() comes last.
    for (const VideoMemory& screen : machine.screens_at_key_wait) observer.key_wait(screen);
    observer.ended(status);
    return Observed{status, observer.outcome(transmission)};
}

// Only set_up is read from the case here; the expected values are for the caller to compare. A
// case with a set_up must queue every key its run needs, since the four 'x' keys are queued only
// when there is none. The file has four claims, the total the summaries are given.
Observed observe(const Case& c, const HostScript& script = noisy_script(), const ModemScenario& modem = ModemScenario{}) {
    TransferRun run(claims_file(4), script, modem);
    if (c.set_up) c.set_up(run);
    if (!c.set_up)
        for (int i = 0; i < 4; ++i) run.rig.machine.key('x');
    return observe_run(run);
}

// ESC once the first claim is acknowledged.
void escape_after_first_claim(TransferRun& r) {
    // The hook may be called many times while the count stands at 1, so typed lets the keys be
    // queued only once. ESC is stamped with the present moment, to arrive after the first
    // acknowledgement; the 'x' behind it is for the abort's own key wait.
    r.on_screen = [typed = false](TransferRun& run) mutable {
        if (typed || transmission.ack_count != 1) return;
        run.rig.machine.key(ESC, run.rig.machine.now());
        run.rig.machine.key('x');
        typed = true;
    };
}

// The time is the last item after a comma, so the search runs from the right: searching from the
// left would stop at the NAK count and lose the invalid answers too. A line with no comma comes
// back whole.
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
        {"an Ignore cuts the claims' check short", [](TransferRun& r) {
             FileFault fault;
             fault.name = "CLAIMS.TXT";
             fault.error = DeviceError{11, true, 2};
             r.rig.machine.files.inject(fault);
             // The same fault as in the Abort case, answered differently: 'a' ends the run with
             // status 2, while 'i' lets the program go on to its own error message, which waits
             // for another key and gives status 4.
             r.rig.machine.key('i');
             r.rig.machine.key('x');
         },
         "claims-cut-short", 4,
         "zantcomm: \"ERROR in transmission - Please resubmit.\" 0 of 4 claims acknowledged, 0 NAKs, 0 invalid answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen = observe(c);
        EXPECT_STREQ(seen.outcome.keyword, c.keyword);
        EXPECT_EQ(detailed_exit_status(seen.outcome, seen.status), c.detailed_status);
        if (c.summary != nullptr) {
            // The 4 is handed in rather than learnt from the run, so a run that never reached the
            // transfer still reads "0 of 4". The 1.0 seconds does not matter, as without_time
            // drops it.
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

    // One claim's list of eleven NAKs, not eleven claims with one each: the first claim is refused
    // until the program gives up on it.
    Observed refused = observe(Case{}, HostScript{{std::vector<HostReply>(11, host_answer(HOST_NAK))}});
    EXPECT_STREQ(refused.outcome.keyword, "transmission-error");
    EXPECT_EQ(refused.outcome.naks, 11) << "every NAK, the last one that ended the claim too";
    EXPECT_EQ(detailed_exit_status(refused.outcome, refused.status), EXIT_FAILED_ON_LINE);
    EXPECT_EQ(refused.status, 1);
}

TEST(Outcome, AnOperatorAbortCountsWhatWasAcknowledgedBeforeIt) {
    // The empty keyword, the 0 and the null are fillers; observe uses only the set_up.
    Case abort{"abort", escape_after_first_claim, "", 0, nullptr};
    Observed seen = observe(abort);
    EXPECT_EQ(seen.status, 1) << "the default status stays the program's";
    EXPECT_EQ(seen.outcome.said, "Disconnect request has been made by user.");
    EXPECT_EQ(seen.outcome.acknowledged, 1);
}

TEST(Outcome, EveryNakCountsThoughTheWindowResetsItsFieldBetweenClaims) {
    const HostReply nak = host_answer(HOST_NAK);
    Observed seen = observe(Case{}, HostScript{{{nak}, {nak}, {nak}, {nak}}});
    EXPECT_STREQ(seen.outcome.keyword, "transferred");
    EXPECT_EQ(seen.outcome.naks, 4) << "the first sending of each claim NAKed";
    EXPECT_EQ(without_time(summary_line(seen.outcome, 4, 1.0)),
              "zantcomm: \"File Transferred.\" 4 of 4 claims acknowledged, 4 NAKs, 0 invalid answers");
}

TEST(Outcome, AcknowledgementsAreCountedPastTheProgramsSixteenBits) {
    // A signed 16-bit count goes from 32767 to -32768, so after 32770 acknowledgements the
    // program's own field holds -32766. The observer has to add up the steps as they happen;
    // reading the field at the end would not do.
    constexpr int CLAIMS = 32770;   // the program's count wraps to -32768 at the 32,768th
    TransferRun run(claims_file(CLAIMS));
    run.rig.machine.key('x');
    Observed seen = observe_run(run);
    ASSERT_STREQ(seen.outcome.keyword, "transferred");
    EXPECT_EQ(seen.outcome.acknowledged, CLAIMS);
    EXPECT_EQ(without_time(summary_line(seen.outcome, CLAIMS, 1.0)),
              "zantcomm: \"File Transferred.\" 32770 of 32770 claims acknowledged, 0 NAKs, 0 invalid answers");
}

// ESC typed while the program drains the line after a frame: the abort's key wait lets the
// carrier's answer go by, and the window then says it had no response.
void escape_while_draining_after_second_frame(TransferRun& r) {
    // Two stages, both after the first acknowledgement: the marker must be seen at Send and then
    // one row below. Without the sending flag, a marker still on the lower row from the first
    // claim would set off the ESC too early.
    r.on_screen = [sending = false, typed = false](TransferRun& run) mutable {
        SimMachine& m = run.rig.machine;
        if (typed || transmission.ack_count != 1) return;
        if (m.text_at(22, 13, 1) == "\xAF") sending = true;   // the marker at Send
        if (!sending || m.text_at(22, 14, 1) != "\xAF") return;
        m.key(ESC, m.now() + 20 * NANOS_PER_MS);
        for (int i = 0; i < 4; ++i) m.key('x');
        typed = true;
    };
}

TEST(Outcome, AnEscapeRightAfterAFrameIsTheOperatorsAbortInTheSummaryAsInTheReport) {
    Case abort{"abort while draining", escape_while_draining_after_second_frame, "", 0, nullptr};
    Observed seen = observe(abort, HostScript{});
    EXPECT_STREQ(seen.outcome.keyword, "operator-abort");
    // The operator's message has to outlast the later one about no response, so what the observer
    // reports here is not simply the window's last text.
    EXPECT_EQ(seen.outcome.said, "Disconnect request has been made by user.");
    EXPECT_EQ(without_time(summary_line(seen.outcome, 4, 1.0)),
              "zantcomm: \"Disconnect request has been made by user.\" 1 of 4 claims acknowledged, 0 NAKs, 0 invalid answers");
}

TEST(Outcome, TheTransferTimeRunsFromTheDialToTheHangUpNotToTheLastKey) {
    TransferRun done(claims_file(4));
    done.rig.machine.key('x', 600 * NANOS_PER_SECOND);   // the operator comes back ten minutes on
    Observed transferred = observe_run(done);
    ASSERT_STREQ(transferred.outcome.keyword, "transferred");
    const double whole = static_cast<double>(done.rig.machine.now()) / NANOS_PER_SECOND;
    EXPECT_GT(transferred.outcome.transfer_seconds, 5.0) << "the dial, four claims and the hang-up";
    EXPECT_LT(transferred.outcome.transfer_seconds, 60.0);
    // Shows that the simulated clock did run on to the late key; without this, the upper limit of
    // 60 seconds would prove nothing about leaving the operator's wait out.
    EXPECT_GT(whole, 590.0);

    ModemScenario silent;
    silent.answers = false;
    Observed no_carrier = observe(Case{}, HostScript{}, silent);
    EXPECT_GT(no_carrier.outcome.transfer_seconds, 20.0) << "the dial's wait for a carrier";
    EXPECT_LT(no_carrier.outcome.transfer_seconds, 40.0);

    Case missing{"no configuration", [](TransferRun& r) {
                     r.rig.machine.files.remove("ZANTCOMM.CFG");
                     r.rig.machine.key('x');
                 }, "", 0, nullptr};
    EXPECT_EQ(observe(missing).outcome.transfer_seconds, 0.0) << "nothing dialled";
}

TEST(Outcome, ASignalKeepsItsStatusAndSaysWhatTheWindowSaidLast) {
    RunObserver observer;
    observer.signalled(15);
    TransmissionState state{};
    RunOutcome outcome = observer.outcome(state);
    EXPECT_STREQ(outcome.keyword, "signal");
    // 143 is 128 + 15, the shell's usual status for a process ended by signal 15, and it must pass
    // through unchanged.
    EXPECT_EQ(detailed_exit_status(outcome, 143), 143);
    // A total of -1 means it is not known, and the line then leaves out the "of N" part.
    EXPECT_EQ(without_time(summary_line(outcome, -1, 0)), "zantcomm: \"ended by signal 15\" 0 claims acknowledged, 0 NAKs, 0 invalid answers");
}
}  // namespace
