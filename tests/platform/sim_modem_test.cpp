// tests/platform/sim_modem_test.cpp — the simulated modem through its pins, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/i8250.h"
#include "platform/sim/sim_modem.h"

namespace {
// Drives a SimModem directly through its pins and data line and checks what it answers and when.
// Time is an argument of the calls: a test types commands a byte per CHAR, works out when a signal
// is due, and asks for the modem status around that moment. Asking also carries the modem forward,
// so tests that read its mode or its signal changes first ask for the status at a late enough
// time.
constexpr Nanos MS = NANOS_PER_MS;
constexpr Nanos SECOND = NANOS_PER_SECOND;
constexpr Nanos CHAR = MS;   // bytes a millisecond apart, about 9600 baud

// Writes text into the modem one byte a CHAR from `at`; returns when the last byte has gone.
Nanos type(SimModem& modem, Nanos at, const std::string& text) {
    for (char c : text) {
        at += CHAR;
        modem.transmit(at, static_cast<uint8_t>(c));
    }
    return at;
}

std::string take_all(SimModem& modem, Nanos until) {
    std::string got;
    uint8_t byte;
    Nanos arrived;
    while (modem.receive(until, &byte, &arrived)) got += static_cast<char>(byte);
    return got;
}

// Leaves out the data bytes and the on or off state, so only the order of signal changes is
// compared.
std::vector<Wire> signals(const SimModem& modem) {
    std::vector<Wire> seen;
    for (const WireEvent& e : modem.wire())
        if (e.what != Wire::to_modem && e.what != Wire::to_pc) seen.push_back(e.what);
    return seen;
}

// Gives the first matching event, so a later repeat goes unseen; NEVER means the log holds none so
// far.
Nanos when(const SimModem& modem, Wire what, bool on) {
    for (const WireEvent& e : modem.wire())
        if (e.what == what && e.on == on) return e.at;
    return NEVER;
}

// Raises DTR and RTS, dials, and returns the time the dial command ended.
Nanos dial(SimModem& modem, Nanos at = 0) {
    // The dial line's twelve characters end 12 ms after the pins rise, before the default 20 ms
    // DSR delay is over: the modem takes commands without waiting for it.
    modem.control(at, true, true);
    return type(modem, at, "ATDT5551234\r");
}

TEST(SimModem, CommandLinesSetEchoAndResultCodes) {
    ModemScenario scenario;
    scenario.echo = true;
    scenario.results = true;
    SimModem modem(scenario);
    // A line without AT is still recorded as a command and answered OK, and the answer is there at
    // the time of the CR.
    Nanos t = type(modem, 0, "Z\r");
    EXPECT_EQ(take_all(modem, t), "Z\r" "\r\nOK\r\n");
    // E0 and Q1 act when the line ends: its own characters and CR are still echoed, but its own OK
    // is already withheld.
    t = type(modem, t, "ATE0Q1X0S7=25\r");
    EXPECT_EQ(take_all(modem, t), "ATE0Q1X0S7=25\r") << "echo until the line ends, then silence";
    t = type(modem, t, "ATH0\r");
    EXPECT_EQ(take_all(modem, t), "");
    std::vector<std::string> expected = {"Z", "ATE0Q1X0S7=25", "ATH0"};
    EXPECT_EQ(modem.commands(), expected);
}

TEST(SimModem, DsrAndCtsFollowDtrAndRtsAfterTheirDelays) {
    SimModem modem;
    EXPECT_EQ(modem.modem_status(0), 0);
    modem.control(10 * MS, true, false);
    EXPECT_EQ(modem.next_event(10 * MS), 30 * MS) << "the change is announced to the microsecond";
    EXPECT_EQ(modem.modem_status(30 * MS - 1), 0);
    EXPECT_EQ(modem.modem_status(30 * MS), MSR_DSR);
    modem.control(40 * MS, true, true);
    EXPECT_EQ(modem.modem_status(60 * MS), MSR_DSR | MSR_CTS);
    modem.control(70 * MS, false, true);
    EXPECT_EQ(modem.modem_status(90 * MS), MSR_CTS);
    EXPECT_EQ(modem.next_event(90 * MS), NEVER);
}

TEST(SimModem, SignalsThatNeverComeOrComeOnlyWithTheCarrier) {
    ModemScenario never;
    never.dsr = SignalRule::never;
    never.cts = SignalRule::never;
    SimModem silent(never);
    silent.control(0, true, true);
    EXPECT_EQ(silent.modem_status(60 * SECOND), 0);

    ModemScenario late;
    late.dsr = SignalRule::with_carrier;
    late.carrier_delay = 20 * SECOND;
    SimModem modem(late);
    Nanos cr = dial(modem);
    // CTS needs only RTS and is up long before; DSR rises together with DCD, 20 s after the dial's
    // CR.
    EXPECT_EQ(modem.modem_status(cr + 20 * SECOND - 1), MSR_CTS);
    EXPECT_EQ(modem.modem_status(cr + 20 * SECOND), MSR_CTS | MSR_DSR | MSR_DCD);
}

TEST(SimModem, TheDialRaisesDcdAfterItsDelayOrNotWithinS7) {
    struct Case { const char* name; bool answers; Nanos delay; const char* setup; bool gives_up; bool carrier; };
    const Case cases[] = {
        {"answers in 15 s", true, 15 * SECOND, "ATS7=25\r", true, true},
        {"no answer", false, 15 * SECOND, "ATS7=25\r", true, false},
        {"answers after S7", true, 26 * SECOND, "ATS7=25\r", true, false},
        {"answers late, the modem waits on", true, 26 * SECOND, "ATS7=25\r", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        scenario.answers = c.answers;
        scenario.carrier_delay = c.delay;
        scenario.gives_up_after_s7 = c.gives_up;
        SimModem modem(scenario);
        Nanos t = type(modem, 0, c.setup);
        Nanos cr = dial(modem, t);
        EXPECT_EQ(modem.dialled(), "5551234");
        EXPECT_EQ(modem.modem_status(cr + c.delay - 1) & MSR_DCD, 0);
        // 30 s is past both the 25 s of S7 and the latest carrier at 26 s, so the outcome is
        // settled. The 26 s carrier comes only if the modem does not give up at 25 s.
        EXPECT_EQ((modem.modem_status(cr + 30 * SECOND) & MSR_DCD) != 0, c.carrier);
        EXPECT_EQ(modem.in_data_mode(), c.carrier);
    }
}

TEST(SimModem, DataModePassesBytesToTheHostAndItsAnswersBack) {
    EchoHost echo;
    ModemScenario scenario;
    scenario.carrier_delay = SECOND;
    scenario.after_connect = "HELLO";
    SimModem modem(scenario, &echo);
    Nanos cr = dial(modem);
    Nanos up = cr + SECOND;
    EXPECT_EQ(take_all(modem, up), "HELLO");
    Nanos t = type(modem, up, "data");
    EXPECT_EQ(take_all(modem, t), "data");
}

// The times are gaps: silence_before runs from the last data byte to the first plus, plus_spacing
// from one plus to the next, then_byte_after from the third plus.
struct EscapeCase {
    const char* name;
    Nanos silence_before;
    Nanos plus_spacing;
    Nanos then_byte_after;    // NEVER: nothing follows
    bool break_after;         // a break right after the third plus
    bool command_mode;
};

TEST(SimModem, TheEscapeNeedsItsGuardTimes) {
    const EscapeCase cases[] = {
        {"guards kept", 2 * SECOND, CHAR, NEVER, false, true},
        {"a break is no data", 2 * SECOND, CHAR, NEVER, true, true},
        {"no silence before", 100 * MS, CHAR, NEVER, false, false},
        {"pluses too far apart", 2 * SECOND, 1500 * MS, NEVER, false, false},
        {"data inside the guard after", 2 * SECOND, CHAR, 500 * MS, false, false},
        {"data after the guard", 2 * SECOND, CHAR, 1500 * MS, false, true},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        scenario.carrier_delay = SECOND;
        scenario.ignores_dtr = true;
        SimModem modem(scenario);
        Nanos t = dial(modem) + SECOND;
        t = type(modem, t, "frame");
        t += c.silence_before;
        for (int i = 0; i < 3; ++i) {
            modem.transmit(t, '+');
            t += c.plus_spacing;
        }
        // The loop adds one spacing too many; taking it back leaves t at the third plus. With 1500
        // ms spacing the pluses go out at 0, 1500 and 3000 ms, and t returns from 4500 to 3000.
        t -= c.plus_spacing;
        if (c.break_after) modem.line_break(t, true);
        // At 1500 ms the guard is over, so the x falls into command mode ahead of the ATH0 typed
        // later, and the hang-up is still expected.
        if (c.then_byte_after != NEVER) modem.transmit(t + c.then_byte_after, 'x');
        // Called for its effect: in_data_mode takes no time, so the modem must first be carried
        // past the guard after the last plus.
        modem.modem_status(t + 3 * SECOND);
        EXPECT_EQ(!modem.in_data_mode(), c.command_mode);
        EXPECT_TRUE(modem.in_call()) << "the escape keeps the call";
        if (c.break_after) modem.line_break(t + 2 * SECOND, false);
        // The line is typed first, then the modem is carried a second past its CR so that a
        // hang-up reaches the wire log. In data mode the same characters are only data.
        modem.modem_status(type(modem, t + 4 * SECOND, "ATH0\r") + SECOND);
        Nanos dropped = when(modem, Wire::dcd, false);
        EXPECT_EQ(dropped != NEVER, c.command_mode) << "ATH0 hangs up only from command mode";
    }
}

TEST(SimModem, DtrDropHangsUpUnlessTheModemIgnoresItAndSomeCarriersNeverDrop) {
    struct Case { const char* name; bool ignores_dtr; bool never_drops; bool dcd_after; };
    const Case cases[] = {
        {"follows DTR", false, false, false},
        {"ignores DTR", true, false, true},
        {"DCD never drops", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        scenario.carrier_delay = SECOND;
        scenario.ignores_dtr = c.ignores_dtr;
        scenario.carrier_never_drops = c.never_drops;
        SimModem modem(scenario);
        Nanos up = dial(modem) + SECOND;
        // RTS stays up, so DTR is the only cause for a hang-up; the status a second later leaves
        // room for hang_up_delay.
        modem.control(up + SECOND, false, true);
        EXPECT_EQ((modem.modem_status(up + 2 * SECOND) & MSR_DCD) != 0, c.dcd_after);
        if (!c.dcd_after) {
            EXPECT_EQ(when(modem, Wire::dcd, false), up + SECOND + scenario.hang_up_delay);
        }
    }
}

TEST(SimModem, TheWireLogHoldsEveryChangeInTimeOrder) {
    SimModem modem;
    modem.settings(0, LineSettings{12, 0x03});
    Nanos cr = dial(modem, MS);
    // The break falls while the dial still waits for its carrier and does not end the attempt: DCD
    // comes last in the expected list.
    modem.line_break(cr + SECOND, true);
    modem.modem_status(cr + 20 * SECOND);
    std::vector<Wire> expected = {Wire::settings, Wire::dtr, Wire::rts, Wire::dsr, Wire::cts, Wire::brk, Wire::dcd};
    EXPECT_EQ(signals(modem), expected);
    // Equal times are allowed, since one control call can change DTR and RTS together.
    for (size_t i = 1; i < modem.wire().size(); ++i) EXPECT_LE(modem.wire()[i - 1].at, modem.wire()[i].at) << i;
}
}  // namespace
