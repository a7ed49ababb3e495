// tests/serial/modem_test.cpp — the Hayes dialogue in whole runs on the simulated PC: the wire
// byte by byte with its tick spacing, the status lines, the alarms and the key waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "driver/driver.h"
#include "serial/serial.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"

namespace {
// Plays the transmission program, or dial() alone, against a scripted modem and checks what
// crossed the wire and when. A test sets up a ModemScenario, queues the operator's keys and lets
// WholeRun take the program to its end. The wire is then read as a list of items, and the timing
// checks name them by index, so an added or lost item shifts the checks after it. The status
// history, the alarms and the screens at key waits are compared beside the wire. Keys must be
// queued before run(), and the items exist only after it.
constexpr Nanos SECOND = NANOS_PER_SECOND;
constexpr uint8_t ESC = 27;
constexpr Nanos ESC_DURING_DIAL = 10 * SECOND;   // after the dial command, before the carrier
// Tones in one alarm, 15 * 6 = 90, so tones.at(90) is the first tone of a second alarm.
constexpr size_t ALARM_TONES = 15 * 6;

using Texts = std::vector<std::string>;

// Items 0 to 4 of a run, so what the modem does in answer starts at index 5. The quotes, and \r as
// two characters, are part of the text, as wire_items() writes them.
const Texts DIALOGUE = {"9600 8N1", "\"Z\\r\"", "\"ATE0Q1X0S7=25\\r\"", "DTR+", "\"ATDT5551234\\r\""};

// A whole run on COM1 at 9600 8N1 with a one-line claims file; the status lines followed.
struct WholeRun {
    explicit WholeRun(const ModemScenario& scenario) : rig(scenario) {
        rig.machine.files.add("ZANTCOMM.CFG", config_record());
        rig.machine.files.add("CLAIMS.TXT", "a claim\r\n");
        // The watcher keeps the address of status and a reference to the machine, so a WholeRun
        // must stay where it was built.
        watch_status_lines(rig.machine, &status);
    }
    int run() {
        int status_code = sim_run(rig.machine, run_transmission);
        // The list is cut once the program has returned; before that it is empty, and ticks()
        // would index past its end.
        items = wire_items(rig.modem);
        return status_code;
    }
    int at(const std::string& text, int from = 0) const { return find_item(items, text, from); }
    // Runs from the end of a to the start of b. A command ends when its last byte was written, not
    // when that byte left the line, so the result is the program's own wait.
    int ticks(int a, int b) const { return ticks_between(rig.machine, items[a], items[b]); }
    int ticks_to_end(int a) { return ticks_between(rig.machine, items[a].end, rig.machine.now()); }
    Texts texts() const { return wire_texts(items); }
    // at() throws when there were fewer key waits, so the tests assert the number of screens
    // before they ask for one.
    const VideoMemory& prompt(size_t n) const { return rig.machine.screens_at_key_wait.at(n); }

    ModemRig rig;
    StatusHistory status;
    std::vector<WireItem> items;
};

Texts concat(Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line 1 history from the dial on.
std::vector<int> from_dialling(const StatusHistory& history) {
    std::vector<int> tail;
    bool on = false;
    for (int n : history.line1) {
        // Once set, the flag stays on: messages from before the dial are dropped and MSG_DIALING
        // is the first entry.
        on = on || n == MSG_DIALING;
        if (on && n != MSG_BLANK) tail.push_back(n);   // blank: the caller's screen put back
    }
    return tail;
}

TEST(Dialogue, SetUpDialAndConnectOnTheWire) {
    ModemScenario scenario;
    WholeRun r(scenario);
    // ESC is struck 10 s into the run and stays queued until the program reads the keyboard again;
    // the 'x' answers the key wait that the abort makes.
    r.rig.machine.key(ESC, ESC_DURING_DIAL);
    r.rig.machine.key('x');
    EXPECT_EQ(r.run(), 1);

    Texts expected = concat(DIALOGUE, {"DSR+", "RTS+", "CTS+", "DCD+", "\"\\x04\"", "DTR-", "DSR-", "DCD-"});
    ASSERT_EQ(r.texts(), expected);
    EXPECT_EQ(r.ticks(1, 2), 9) << "Z, then 9 ticks";
    EXPECT_EQ(r.ticks(2, 3), 9) << "the set-up, then 9 ticks, then DTR";
    EXPECT_EQ(r.ticks(3, 4), 0) << "the dial command follows DTR at once";
    EXPECT_EQ(r.ticks(5, 6), 0) << "RTS as soon as DSR is seen";
    // Item 4 is the dial command and item 8 the carrier. The two checks place ESC between them, so
    // the abort seen later came from a key that had waited in the queue.
    EXPECT_LT(r.items[4].end, ESC_DURING_DIAL);
    EXPECT_GT(r.items[8].start, ESC_DURING_DIAL) << "ESC came while the modem dialled";
    EXPECT_EQ(r.rig.modem.commands(), Texts({"Z", "ATE0Q1X0S7=25", "ATDT5551234"}));
    std::vector<int> said = {MSG_DIALING, MSG_CONNECTED, MSG_USER_DISCONNECT, MSG_DISCONNECTING};
    EXPECT_EQ(from_dialling(r.status), said);
    EXPECT_EQ(transmission.connected_flag, 1);
    // The three commands take 2 + 14 + 12 = 28 bytes, which puts their own CRs below index 28; the
    // search from 30 can meet only a later one.
    EXPECT_EQ(bytes_out(r.rig.modem).find('\r', 30), std::string::npos) << "no lone CR: no transfer after the abort";
}

// after_dtr_drop holds the items that follow the DTR drop up to the end of the run. escape says
// that +++ and ATH0 are expected, warning that the operator is asked to hang up by hand.
struct HangUpCase {
    const char* name;
    bool ignores_dtr;
    bool never_drops;
    Texts after_dtr_drop;
    bool escape;
    bool warning;
};

TEST(Dialogue, HangUpVariants) {
    const HangUpCase cases[] = {
        {"DCD gone after the DTR drop", false, false, {"DSR-", "DCD-"}, false, false},
        {"DCD gone only after the escape", true, false, {"DSR-", "\"+++\"", "BRK+", "BRK-", "\"ATH0\\r\"", "DCD-"}, true, false},
        {"DCD never gone", false, true, {"DSR-", "\"+++\"", "BRK+", "BRK-", "\"ATH0\\r\""}, true, true},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        scenario.ignores_dtr = c.ignores_dtr;
        scenario.carrier_never_drops = c.never_drops;
        WholeRun r(scenario);
        r.rig.machine.key(ESC, ESC_DURING_DIAL);
        r.rig.machine.key('x');
        // The warning makes a second key wait after the abort's, and it needs a key of its own.
        if (c.warning) r.rig.machine.key('y');
        EXPECT_EQ(r.run(), 1);

        int eot = r.at("\"\\x04\"");
        ASSERT_GE(eot, 0);
        Texts all = r.texts();
        // Taken from the EOT to the last item, so an extra byte or signal after the hang-up fails
        // the comparison as well.
        Texts tail(all.begin() + eot, all.end());
        EXPECT_EQ(tail, concat({"\"\\x04\"", "DTR-"}, c.after_dtr_drop));
        int dtr_drop = eot + 1;
        EXPECT_EQ(r.ticks(eot, dtr_drop), 18);
        if (c.escape) {
            // Looked up by text because DSR- stands between the DTR drop and the plus signs.
            int pluses = r.at("\"+++\"");
            int on = pluses + 1, off = pluses + 2, command = pluses + 3;
            // The Hayes escape wants a quiet line before it: 6 ticks after the DTR drop and 18
            // more, 24 in all.
            EXPECT_EQ(r.ticks(dtr_drop, pluses), 6 + 18);
            // Zero because a break item carries the time the break was asked for, which is when
            // the last plus was written, not when it began on the wire.
            EXPECT_EQ(r.ticks(pluses, on), 0);
            EXPECT_EQ(r.ticks(on, off), 36);
            EXPECT_EQ(r.ticks(off, command), 0);
            // Then the run ends, or the warning's alarm begins (the second alarm: the abort sounded one).
            Nanos wait_over = c.warning ? r.rig.machine.tones.at(ALARM_TONES).at : r.rig.machine.now();
            EXPECT_EQ(ticks_between(r.rig.machine, r.items[command].end, wait_over), 144);
            EXPECT_FALSE(r.rig.modem.in_call()) << "the escape worked and ATH0 hung up";
        } else {
            // Without the escape the 144 ticks follow the first 6 directly, 150 from the DTR drop
            // to the end of the run.
            EXPECT_EQ(r.ticks_to_end(dtr_drop), 6 + 144);
            EXPECT_EQ(bytes_out(r.rig.modem).find('+'), std::string::npos);
        }
        std::vector<int> tail_said = {MSG_USER_DISCONNECT, MSG_DISCONNECTING};
        if (c.warning) tail_said.push_back(MSG_MANUAL_DISCONNECT);
        std::vector<int> said = from_dialling(r.status);
        // Compares just the end of the history: the last two messages, or three with the warning.
        EXPECT_EQ(std::vector<int>(said.end() - static_cast<long>(tail_said.size()), said.end()), tail_said);
        EXPECT_EQ(alarms_sounded(r.rig.machine), c.warning ? 2 : 1);
        ASSERT_EQ(r.rig.machine.screens_at_key_wait.size(), c.warning ? 2u : 1u);
        if (c.warning) {
            EXPECT_EQ(status_line(r.prompt(1), 1), StatusMessage[MSG_MANUAL_DISCONNECT]);
            EXPECT_EQ(status_line(r.prompt(1), 2), StatusMessage[MSG_PRESS_ANY_KEY]);
        }
    }
}

TEST(Dialogue, TheEscapeGoesOutWholeBeforeTheBreak) {
    ModemScenario scenario;
    scenario.ignores_dtr = true;
    WholeRun r(scenario);
    r.rig.machine.key(ESC, ESC_DURING_DIAL);
    r.rig.machine.key('x');
    r.run();
    // Raw events are needed here: wire_items() dates a break by when it was asked for, which would
    // hide when it began.
    const std::vector<WireEvent>& wire = r.rig.modem.wire();
    size_t on = 0;
    while (on < wire.size() && !(wire[on].what == Wire::brk && wire[on].on)) ++on;
    ASSERT_LT(on, wire.size());
    // Keeps on - 3 from wrapping round, as size_t has no negative values.
    ASSERT_GE(on, 3u);
    for (size_t i = on - 3; i < on; ++i) EXPECT_EQ(wire[i].byte, '+') << "three whole plus signs right before";
    EXPECT_EQ(wire[on].at, wire[on - 1].at) << "the break begins as the last plus ends";
    EXPECT_EQ(wire[on + 1].what, Wire::brk) << "nothing, no settings and no DTR, while the break is on";
    EXPECT_FALSE(wire[on + 1].on);
    EXPECT_EQ(wire[on + 2].byte, 'A') << "ATH0 after the break";
}

// Runs without a carrier: dial reports, no hang-up follows, DTR and RTS stay as dialling left them.
TEST(Dialogue, NoCarrierWithin468Ticks) {
    ModemScenario scenario;
    scenario.answers = false;
    WholeRun r(scenario);
    r.rig.machine.key('x');
    EXPECT_EQ(r.run(), 1);
    EXPECT_EQ(r.texts(), concat(DIALOGUE, {"DSR+", "RTS+", "CTS+"}));
    // Item 7 is CTS+, after the five of the dialogue, DSR+ and RTS+. The first tone marks the end
    // of the wait.
    EXPECT_EQ(ticks_between(r.rig.machine, r.items[7].start, r.rig.machine.tones.at(0).at), 468)
        << "the carrier wait from CTS to the alarm";
    ASSERT_EQ(r.rig.machine.screens_at_key_wait.size(), 1u);
    EXPECT_EQ(status_line(r.prompt(0), 1), StatusMessage[MSG_NO_RESPONSE]);
    EXPECT_EQ(status_line(r.prompt(0), 2), StatusMessage[MSG_PRESS_ANY_KEY]);
    EXPECT_EQ(alarms_sounded(r.rig.machine), 1);
    EXPECT_EQ(transmission.connected_flag, 0);
    EXPECT_EQ(from_dialling(r.status), std::vector<int>({MSG_DIALING, MSG_NO_RESPONSE}));
}

TEST(Dialogue, ACarrierInThe469thTickCountsAsNone) {
    ModemScenario silent;
    silent.answers = false;
    // A run without an answer yields the times of the dial command and of CTS; the cases below
    // play the same up to there, so those times hold for them too.
    WholeRun calibration(silent);
    calibration.rig.machine.key('x');
    calibration.run();
    const WireItem& cts = calibration.items.at(7);
    ASSERT_EQ(cts.text, "CTS+");
    Nanos dial_cr = 0;
    // Each CR overwrites the time of the one before, which leaves that of the last, the dial
    // command's.
    for (const WireEvent& e : calibration.rig.modem.wire())
        if (e.what == Wire::to_modem && e.byte == '\r') dial_cr = e.at;
    // The wait ends at the 468th tick change after CTS. A carrier 1 ms before it is seen, one 1 ms
    // after it comes too late.
    Nanos last_tick = tick_boundary_after(calibration.rig.machine, cts.start, 468);

    struct Case { const char* name; Nanos dcd_at; bool connected; };
    const Case cases[] = {
        {"just inside the 468th tick", last_tick - NANOS_PER_MS, true},
        {"just inside the 469th tick", last_tick + NANOS_PER_MS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        // The scenario counts its delay from the dial command's CR, so the wanted moment is made
        // relative to it.
        scenario.carrier_delay = c.dcd_at - dial_cr;
        // S7=25 asks for 25 s, while 468 ticks last about 25.7 s; the modem must not give up
        // before the carrier is due.
        scenario.gives_up_after_s7 = false;
        WholeRun r(scenario);
        if (c.connected) r.rig.machine.key(ESC, ESC_DURING_DIAL);
        r.rig.machine.key('x');
        r.run();
        EXPECT_EQ(transmission.connected_flag, c.connected ? 1 : 0);
        EXPECT_EQ(r.at("\"\\x04\"") >= 0, c.connected) << "a hang-up only after a connection";
        std::vector<int> said = from_dialling(r.status);
        ASSERT_GE(said.size(), 2u);
        // said[0] is MSG_DIALING, so the outcome of the call is said[1].
        EXPECT_EQ(said[1], c.connected ? MSG_CONNECTED : MSG_NO_RESPONSE);
    }
}

TEST(Dialogue, AModemThatNeverRaisesDsrIsGivenUpAfter546Ticks) {
    ModemScenario scenario;
    scenario.dsr = SignalRule::never;
    WholeRun r(scenario);
    r.rig.machine.key(ESC, ESC_DURING_DIAL);
    r.rig.machine.key('x');
    EXPECT_EQ(r.run(), 1);
    EXPECT_EQ(r.texts(), concat(DIALOGUE, {"DCD+", "DTR-", "DCD-"}))
        << "no RTS and no hang-up sequence; the DTR drop ends the call that came too late";
    // Item 4 is the dial command, item 5 the late DCD+ and item 6 the DTR drop. 546 ticks are
    // about 30 s.
    EXPECT_EQ(r.ticks(4, 6), 546);
    ASSERT_EQ(r.rig.machine.screens_at_key_wait.size(), 1u);
    EXPECT_EQ(status_line(r.prompt(0), 1), StatusMessage[MSG_NO_RESPONSE]);
    EXPECT_EQ(status_line(r.prompt(0), 2), StatusMessage[MSG_PRESS_ANY_KEY]);
    EXPECT_EQ(alarms_sounded(r.rig.machine), 1);
    EXPECT_EQ(transmission.connected_flag, 0);
    EXPECT_EQ(transmission.abort_flag, 0) << "ESC is not read during the waits";
    EXPECT_FALSE(r.rig.modem.in_call());
}

TEST(Dialogue, AModemThatRaisesDsrOnlyWithTheCarrierConnects) {
    ModemScenario scenario;
    scenario.dsr = SignalRule::with_carrier;
    // Later than the ESC at 10 s, yet inside the 546 ticks, about 30 s, that the program waits for
    // DSR.
    scenario.carrier_delay = 20 * SECOND;
    WholeRun r(scenario);
    r.rig.machine.key(ESC, ESC_DURING_DIAL);
    r.rig.machine.key('x');
    EXPECT_EQ(r.run(), 1);
    Texts all = r.texts();
    // Five dialogue items and four signals; the hang-up that follows is left out of this
    // comparison.
    Texts head(all.begin(), all.begin() + 9);
    EXPECT_EQ(head, concat(DIALOGUE, {"DCD+", "DSR+", "RTS+", "CTS+"}));
    EXPECT_EQ(transmission.connected_flag, 1);
    std::vector<int> said = from_dialling(r.status);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[1], MSG_CONNECTED);
}

// The dial command is built afresh for each call from the configured number, at most 25 of it.
TEST(DialCommand, TheNumberGoesOutUnchangedUpToItsLimit) {
    struct Case { const char* name; std::string number; std::string sent; };
    const std::string longest(25, '7');
    const Case cases[] = {
        {"a plain number", "5551234", "ATDT5551234\r"},
        {"every character as it is", "9,W 1-800 #*", "ATDT9,W 1-800 #*\r"},
        {"25 characters: 30 bytes", longest, "ATDT" + longest + "\r"},
        {"longer: only the first 25", longest + "12345", "ATDT" + longest + "\r"},
        {"empty", "", "ATDT\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        scenario.carrier_delay = SECOND;
        ModemRig rig(scenario);
        InstalledMachine installed(rig.machine);
        comm_config = CommConfig{};
        comm_config.uart_base = COM1_BASE;
        // Stops at the end of the field as well as of the number, so the 30-character case cannot
        // write past it.
        for (size_t i = 0; i < c.number.size() && i < PHONE_FIELD_CHARS; ++i) comm_config.phone_number[i] = c.number[i];
        transmission = TransmissionState{};
        uart_init(DIVISOR_9600, 0, 0, FORMAT_8N1);
        // Called directly, without the Z and the set-up of a whole run, so bytes_out() must be the
        // dial command alone.
        dial();
        EXPECT_EQ(bytes_out(rig.modem), c.sent);
        EXPECT_EQ(transmission.connected_flag, 1);
    }
}
}  // namespace
