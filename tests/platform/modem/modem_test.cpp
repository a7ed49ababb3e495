// tests/platform/modem/modem_test.cpp — the Hayes modem through its pins, with a scripted far end, in
// virtual time: the command set, S-registers, the escape's guard times, the DTR/DSR/CTS/DCD
// rules, result codes under Q, V and X, and what crosses the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/modem/modem.h"
#include "platform/i8250.h"

namespace {
constexpr Nanos MS = NANOS_PER_MS;
constexpr Nanos SECOND = NANOS_PER_SECOND;
// The virtual time each typed character takes, whatever the line settings say.
constexpr Nanos CHAR = MS;
// The first number is the baud divisor, 115200 / 12 = 9600 and 115200 / 48 = 2400. The second is
// the line control byte: 0x03 is 8N1, and 0x1A is 7 bits, even parity, one stop bit.
const LineSettings AT_9600_8N1{12, 0x03};
const LineSettings AT_2400_7E1{48, 0x1A};

// A far end that answers after `delay`, or never; keeps what it was sent; can close the call.
class ScriptedCall : public FarEnd {
public:
    bool answers = true;
    Nanos delay = SECOND;
    std::string dialled, sent;
    int hang_ups = 0;
    // Set by a test once the call is up; `advance` then ends the call at that moment.
    Nanos close_at = NEVER;
    std::string to_send;   // bytes that arrive as the call comes up

    // Dialling only notes when the answer is due; `advance` reports it later. With `answers` false
    // no time is set and the modem is left waiting.
    void dial(Nanos at, const std::string& number) override {
        dialled = number;
        if (answers) answer_at_ = at + delay;
    }
    void send(Nanos, uint8_t byte) override { sent += static_cast<char>(byte); }
    // Both pending times are cleared, so a call that was given up cannot be answered or closed
    // afterwards.
    void hang_up(Nanos, const char*) override {
        ++hang_ups;
        answer_at_ = close_at = NEVER;
    }
    // Reports what is due up to `to`, stamped with the moment it was due and not with `to`, so
    // results do not depend on how far a test jumps. Each time is cleared before its callback, so
    // an event is reported once.
    void advance(Nanos to, CallEvents& events) override {
        if (answer_at_ <= to) {
            Nanos at = answer_at_;
            answer_at_ = NEVER;
            events.answered(at);
            for (char c : to_send) events.far_byte(at, static_cast<uint8_t>(c));
        }
        if (close_at <= to) {
            Nanos at = close_at;
            close_at = NEVER;
            events.call_ended(at, "closed by the far end");
        }
    }
    // The earlier of the two pending moments, or NEVER when nothing is pending.
    Nanos next_event() const override { return std::min(answer_at_, close_at); }

private:
    Nanos answer_at_ = NEVER;
};

// Result codes on and DSR up while powered. The tests here start from this profile and change it
// by AT commands or by editing a copy.
ModemProfile talking_profile() {
    ModemProfile p;
    p.results = true;
    p.dsr = SignalRule::always;
    return p;
}

struct Rig {
    explicit Rig(const ModemProfile& profile = talking_profile()) : modem(profile, &call, true) {
        // The port starts at 9600 8N1 with DTR and RTS both raised at time 0, as a program that
        // has opened it would leave them.
        modem.settings(0, AT_9600_8N1);
        modem.control(0, true, true);
    }
    // Writes text one byte a CHAR from `t`; `t` ends at the last byte.
    void type(const std::string& text) {
        for (char c : text) {
            t += CHAR;
            modem.transmit(t, static_cast<uint8_t>(c));
        }
    }
    std::string take(Nanos until = NEVER) {
        // NEVER stands for "up to now". Passing a later time looks ahead without moving `t`.
        if (until == NEVER) until = t;
        std::string got;
        uint8_t byte;
        Nanos arrived;
        while (modem.receive(until, &byte, &arrived)) got += static_cast<char>(byte);
        return got;
    }
    std::string say(const std::string& line) {   // a command line and the modem's answer to it
        // Leftovers from earlier commands are dropped first, so the return value holds only this
        // line's answer. It also ends at the moment of the CR: a dial returns "" because CONNECT
        // comes later.
        take();
        type(line + "\r");
        return take();
    }
    void up() {   // dials and waits for the carrier
        say("ATDT5550142");
        // The answer is due exactly `delay` after the CR, which is where `t` stands after `say`.
        t += call.delay;
        take();
        // A failed ASSERT_ returns from this helper only; the calling test goes on and will fail
        // in its later checks.
        ASSERT_TRUE(modem.in_data_mode());
    }
    bool dcd_at(Nanos at) { return (modem.modem_status(at) & MSR_DCD) != 0; }
    // Declared before the modem because members are built in this order and the modem is given the
    // address of `call`.
    ScriptedCall call;
    HayesModem modem;
    Nanos t = 0;
};

const std::string OK = "\r\nOK\r\n";
const std::string ERROR = "\r\nERROR\r\n";
const std::string NO_CARRIER = "\r\nNO CARRIER\r\n";

TEST(HayesCommands, EachCommandAndItsAnswer) {
    struct Case { const char* name; std::vector<std::string> before; std::string line; std::string answer; };
    // Answers are compared byte for byte. In "ATY\bE0" the backspace removes the Y, leaving ATE0
    // and so OK. "ATS12" and then "AT=25" shows that the selected register is kept from one line
    // to the next.
    const std::vector<Case> cases = {
        {"bare AT", {}, "AT", OK},
        {"lower case", {}, "ate0q0v1x4", OK},
        {"blanks between commands", {}, "AT E0 Q0", OK},
        {"Z without AT, as the program sends it", {}, "Z", OK},
        {"ATZ", {}, "ATZ", OK},
        {"noise before the prefix", {}, "xxAT", OK},
        {"no prefix: not a command", {}, "HELLO", ""},
        {"Q1 silences result codes", {}, "ATQ1", ""},
        {"Q1 silences errors too", {"ATQ1"}, "ATY", ""},
        {"Q0 speaks again", {"ATQ1"}, "ATQ0", OK},
        {"V0 numeric", {}, "ATV0", "0\r"},
        {"V0 error", {"ATV0"}, "ATY", "4\r"},
        {"unknown command", {}, "ATY", ERROR},
        {"E2 is no echo setting", {}, "ATE2", ERROR},
        {"X5 is beyond X4", {}, "ATX5", ERROR},
        {"speaker commands", {}, "ATL2M1", OK},
        {"&D0..&D3", {}, "AT&D0&D1&D2&D3", OK},
        {"&D4", {}, "AT&D4", ERROR},
        {"&C, &S, &K, &W, &F", {}, "AT&C0&C1&S1&S0&K3&W&F", OK},
        {"&Z is not one", {}, "AT&Z", ERROR},
        {"S7 set and read", {"ATS7=30"}, "ATS7?", "\r\n030\r\n" + OK},
        {"S-register selected, then set", {"ATS12", "AT=25"}, "ATS12?", "\r\n025\r\n" + OK},
        {"S-register value too large", {}, "ATS7=256", ERROR},
        {"S-register beyond the last", {}, "ATS300=1", ERROR},
        {"Z restores S7", {"ATS7=30", "ATZ"}, "ATS7?", "\r\n050\r\n" + OK},
        {"H0 without a call", {}, "ATH0", OK},
        {"H1 takes the line off the hook", {}, "ATH1", OK},
        {"H2", {}, "ATH2", ERROR},
        {"O without a call", {}, "ATO", NO_CARRIER},
        {"A: no call rings in", {}, "ATA", NO_CARRIER},
        {"an error stops the line", {}, "ATYS7=9", ERROR},
        {"backspace edits the line", {}, "ATY\bE0", OK},
        {"E1 echoes the next line", {"ATE1"}, "AT", "AT\r" + OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new modem for each row, so registers and the Q, V and E settings of one case cannot
        // leak into the next.
        Rig rig;
        for (const std::string& line : c.before) rig.say(line);
        EXPECT_EQ(rig.say(c.line), c.answer);
    }
}

TEST(HayesCommands, ARepeatsTheLastCommandLineWithoutACr) {
    Rig rig;
    rig.say("ATS7=33");
    rig.say("ATS7=20");
    rig.take();
    // No CR is sent, and the answer must already be there at the time of the slash.
    rig.type("A/");
    EXPECT_EQ(rig.take(), OK) << "A/ acts as it is typed";
    // Two different values were set before, so 20 shows that the later line was repeated and not
    // the first.
    EXPECT_EQ(rig.modem.s_register(7), 20);
    // The command list records the line that was run, not the "A/" that called for it.
    EXPECT_EQ(rig.modem.commands().back(), "ATS7=20");
}

// A line too long for the modem's buffer is refused whole: cut, it would run something else.
TEST(HayesCommands, ALineOverFortyCharactersIsRefusedWhole) {
    struct Case { const char* name; std::string line; std::string answer; int s7_after; };
    // AT counts towards the forty: 2 + 33 blanks + 5 for "S7=60" is 40. With one blank more, a
    // line cut at forty would end in "S7=6" and set a wrong value, so S7 must keep its 50.
    const Case cases[] = {
        {"forty characters run", "AT" + std::string(33, ' ') + "S7=60", OK, 60},
        {"forty-one are refused, not cut to S7=6", "AT" + std::string(34, ' ') + "S7=60", ERROR, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_EQ(rig.say(c.line), c.answer);
        EXPECT_EQ(rig.modem.s_register(7), c.s7_after);
        // The literal 0 in front works because both expected values have two digits and the modem
        // prints three.
        EXPECT_EQ(rig.say("ATS7?"), "\r\n0" + std::to_string(c.s7_after) + "\r\n" + OK) << "the next line is a line of its own";
    }
    Rig rig;
    rig.say("AT" + std::string(50, ' ') + "DT5550142");
    EXPECT_EQ(rig.call.dialled, "") << "a dial at the end of a long line is not made";
    // A refused line must not be kept as the last command either, or A/ would dial after all.
    rig.say("A/");
    EXPECT_EQ(rig.call.dialled, "") << "nor by A/";
}

TEST(HayesResults, TextsUnderVAndX) {
    struct Case { ResultCode code; bool verbose; int x; uint32_t baud; const char* text; };
    // The baud rate matters only for `connect`. With x at 0 it is left out; otherwise the numeric
    // form has codes for 2400 (10) and 9600 (12), while 300 falls back to 1. A result that the X
    // level does not cover becomes NO CARRIER, as `busy` does at X0 and `no_dialtone` at X3,
    // though not at X2 or X4.
    const Case cases[] = {
        {ResultCode::ok, true, 0, 9600, "\r\nOK\r\n"},
        {ResultCode::ok, false, 0, 9600, "0\r"},
        {ResultCode::connect, true, 0, 9600, "\r\nCONNECT\r\n"},
        {ResultCode::connect, false, 0, 9600, "1\r"},
        {ResultCode::connect, true, 1, 2400, "\r\nCONNECT 2400\r\n"},
        {ResultCode::connect, false, 4, 2400, "10\r"},
        {ResultCode::connect, false, 4, 9600, "12\r"},
        {ResultCode::connect, true, 4, 300, "\r\nCONNECT 300\r\n"},
        {ResultCode::connect, false, 4, 300, "1\r"},   // no code of its own
        {ResultCode::no_carrier, false, 0, 0, "3\r"},
        {ResultCode::error, true, 4, 0, "\r\nERROR\r\n"},
        {ResultCode::busy, true, 0, 0, "\r\nNO CARRIER\r\n"},
        {ResultCode::busy, true, 3, 0, "\r\nBUSY\r\n"},
        {ResultCode::busy, false, 4, 0, "7\r"},
        {ResultCode::no_dialtone, true, 2, 0, "\r\nNO DIALTONE\r\n"},
        {ResultCode::no_dialtone, true, 3, 0, "\r\nNO CARRIER\r\n"},
        {ResultCode::no_dialtone, true, 4, 0, "\r\nNO DIALTONE\r\n"},
        {ResultCode::no_answer, true, 0, 0, "\r\nNO CARRIER\r\n"},
        {ResultCode::no_answer, false, 1, 0, "8\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(result_text(c.code, c.verbose, c.x, c.baud), c.text);
    }
}

TEST(HayesCall, DialConnectsAtTheLineRateUnderXOrGivesUpAfterS7) {
    // `no_carrier_after` counts from the CR of the dial command. NEVER marks the rows in which the
    // call must connect.
    struct Case { const char* name; const char* setup; bool answers; Nanos delay; std::string answer; Nanos no_carrier_after; };
    const Case cases[] = {
        {"X4 says the speed", "AT", true, SECOND, "\r\nCONNECT 9600\r\n", NEVER},
        {"X0 says none", "ATX0", true, SECOND, "\r\nCONNECT\r\n", NEVER},
        {"numeric", "ATV0", true, SECOND, "12\r", NEVER},
        {"quiet", "ATQ1", true, SECOND, "", NEVER},
        {"no answer: NO CARRIER at S7", "ATS7=5", false, SECOND, NO_CARRIER, 5 * SECOND},
        {"answer after S7", "ATS7=5", true, 6 * SECOND, NO_CARRIER, 5 * SECOND},
        {"answer at the S7 moment still counts", "ATS7=5", true, 5 * SECOND, "\r\nCONNECT 9600\r\n", NEVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Both are set before the dial, because `dial` reads them once to fix the answer's time.
        rig.call.answers = c.answers;
        rig.call.delay = c.delay;
        rig.say(c.setup);
        EXPECT_EQ(rig.say("ATDT 555-0142"), "");
        Nanos cr = rig.t;
        // Everything after the T goes to the far end as typed, the blank and the dash included.
        EXPECT_EQ(rig.call.dialled, " 555-0142");
        if (c.no_carrier_after != NEVER) {
            // One nanosecond before S7 runs out nothing may have been said, which pins the moment
            // from below.
            EXPECT_EQ(rig.take(cr + c.no_carrier_after - 1), "");
        }
        // Ten seconds reaches past the answer at 6 s in the late row, so a CONNECT after the dial
        // was given up would show here. Where answer and S7 both fall on 5 s, the answer wins.
        EXPECT_EQ(rig.take(cr + 10 * SECOND), c.answer);
        // DCD tells whether the call stands even in the quiet row, where the text is empty.
        EXPECT_EQ(rig.dcd_at(cr + 10 * SECOND), c.no_carrier_after == NEVER);
        EXPECT_EQ(rig.call.hang_ups, c.no_carrier_after == NEVER ? 0 : 1) << "a dial given up is abandoned";
    }
}

TEST(HayesCall, DialWhileInACallIsRefused) {
    Rig rig;
    rig.up();
    // Two seconds of silence on each side of "+++" exceed the default guard time of one second, so
    // the modem goes to command mode with the call still up.
    rig.t += 2 * SECOND;
    rig.type("+++");
    rig.t += 2 * SECOND;
    rig.take();
    EXPECT_EQ(rig.say("ATDT5550143"), ERROR);
    // The refused dial did no harm to the first call, and ATO takes it back to data mode.
    EXPECT_EQ(rig.say("ATO"), "\r\nCONNECT 9600\r\n");
    EXPECT_TRUE(rig.modem.in_data_mode());
}

// Any character while the modem dials or waits for the carrier abandons the call, and is itself
// no command: the "A" here begins no line.
TEST(HayesCall, ACharacterTypedDuringTheDialAbandonsIt) {
    struct Case { const char* name; const char* setup; Nanos typed_after; std::string answer; };
    const Case cases[] = {
        {"at once", "AT", 0, NO_CARRIER},
        {"while waiting for the carrier", "AT", SECOND / 2, NO_CARRIER},
        {"quiet: abandoned all the same", "ATQ1", SECOND / 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.say(c.setup);
        rig.say("ATDT5550142");
        rig.t += c.typed_after;
        // `type` adds one CHAR first, so even the "at once" row puts the A 1 ms after the CR.
        rig.type("A");
        EXPECT_EQ(rig.take(), c.answer);
        EXPECT_EQ(rig.call.hang_ups, 1) << "the far end is told";
        // The answer would have come one `delay` after the dial, so twice that is well past it.
        rig.t += 2 * rig.call.delay;
        EXPECT_EQ(rig.take(), "") << "no CONNECT comes later";
        EXPECT_FALSE(rig.modem.in_call());
        EXPECT_FALSE(rig.dcd_at(rig.t));
        // Had the A been kept, this would complete "AT" and be answered with OK.
        rig.type("T\r");
        EXPECT_EQ(rig.take(), "") << "the abandoning character was not kept";
    }
}

// Under &D2 a DTR drop ends whatever the call is doing; &D1 only leaves data mode, and &D0
// lets the dial go on.
TEST(HayesLines, DtrDropWhileDiallingOrInOnlineCommandMode) {
    struct Case { const char* name; const char* setting; bool online_command; bool in_call_after; };
    const Case cases[] = {
        {"&D2 while dialling", "AT&D2", false, false},
        {"&D2 in online-command mode", "AT&D2", true, false},
        {"&D3 while dialling", "AT&D3", false, false},
        {"&D1 in online-command mode stays", "AT&D1", true, true},
        {"&D0 while dialling: the call comes", "AT&D0", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.say(c.setting);
        if (c.online_command) {
            rig.up();
            rig.t += 2 * SECOND;
            rig.type("+++");
            rig.t += 2 * SECOND;
            rig.take();
            ASSERT_TRUE(rig.modem.in_call());
        } else {
            rig.say("ATDT5550142");
        }
        // Half a delay after the dial is 0.5 s, between the CR and the answer, so DTR drops while
        // the modem is still waiting for the carrier.
        rig.t += rig.call.delay / 2;
        rig.modem.control(rig.t, false, true);
        // Long enough for the answer to come in the &D0 row, where the dial has to survive the
        // drop.
        rig.t += 2 * rig.call.delay;
        rig.take();
        EXPECT_EQ(rig.modem.in_call(), c.in_call_after);
        // Exactly one hang-up is expected when the call ends, so telling the far end twice would
        // fail as well.
        EXPECT_EQ(rig.call.hang_ups, c.in_call_after ? 0 : 1) << "the far end is told";
        EXPECT_EQ(rig.dcd_at(rig.t), c.in_call_after) << "DCD goes with the call";
    }
}

TEST(HayesEscape, S2AndS12SetTheEscapeAndItsGuardTimes) {
    struct Case { const char* name; const char* setup; const char* escape; Nanos guard; bool escapes; };
    // S12 counts fiftieths of a second: 50 asks for one second, so 500 ms is too short, and 10
    // asks for 200 ms, so 300 ms is enough.
    const Case cases[] = {
        {"+++ with a second each side", "AT", "+++", SECOND, true},
        {"guard too short for S12=50", "AT", "+++", 500 * MS, false},
        {"S12=10: 200 ms will do", "ATS12=10", "+++", 300 * MS, true},
        {"S2=33: ! escapes", "ATS2=33", "!!!", SECOND, true},
        {"S2=33: + is data", "ATS2=33", "+++", SECOND, false},
        {"S2 above 127: no escape", "ATS2=200", "+++", SECOND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.say(c.setup);
        rig.up();
        // Data goes first so that the leading silence is measured from a real character and not
        // from the moment the call came up.
        rig.type("data");
        rig.t += c.guard;
        rig.type(c.escape);
        // The closing guard time has to pass before OK appears, so this looks that far ahead, with
        // 1 ms to spare.
        std::string answer = rig.take(rig.t + c.guard + MS);
        EXPECT_EQ(!rig.modem.in_data_mode(), c.escapes);
        EXPECT_EQ(answer, c.escapes ? OK : "");
        EXPECT_TRUE(rig.modem.in_call());
        EXPECT_EQ(rig.call.sent, "data" + std::string(c.escape)) << "the escape's characters still reach the far end";
    }
}

TEST(HayesLines, DtrDropAsAndSays) {
    struct Case { const char* name; const char* setting; bool in_call; bool data_mode; std::string answer; int s7_after; };
    // S7 is set to 25 before the call. Only &D3 resets the modem, so only there is S7 back at its
    // default of 50.
    const Case cases[] = {
        {"&D0 ignores it", "AT&D0", true, true, "", 25},
        {"&D1 goes to command mode", "AT&D1", true, false, OK, 25},
        {"&D2 hangs up", "AT&D2", false, false, "", 25},
        {"&D3 hangs up and resets", "AT&D3", false, false, "", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.say(c.setting);
        rig.say("ATS7=25");
        rig.up();
        rig.t += SECOND;
        // The second argument is DTR and the third RTS, which stays up so that nothing but DTR
        // changes.
        rig.modem.control(rig.t, false, true);
        EXPECT_EQ(rig.take(rig.t + MS), c.answer);
        EXPECT_EQ(rig.modem.in_call(), c.in_call);
        EXPECT_EQ(rig.modem.in_data_mode(), c.data_mode);
        EXPECT_EQ(rig.call.hang_ups, c.in_call ? 0 : 1);
        EXPECT_EQ(rig.dcd_at(rig.t + SECOND), c.in_call) << "DCD goes with the call";
        EXPECT_EQ(rig.modem.s_register(7), c.s7_after);
    }
}

TEST(HayesLines, DsrCtsAndDcdUnderAmpersandSAndC) {
    Rig rig;
    // RTS was raised at time 0 too, but CTS follows with a delay, so at that same moment only DSR
    // is up.
    EXPECT_EQ(rig.modem.modem_status(0), MSR_DSR) << "&S0: DSR while powered";
    EXPECT_EQ(rig.modem.modem_status(100 * MS), MSR_DSR | MSR_CTS) << "CTS follows RTS";
    rig.modem.control(200 * MS, true, false);
    EXPECT_EQ(rig.modem.modem_status(SECOND), MSR_DSR);
    rig.modem.control(SECOND, true, true);
    // The pin changes above were given their times directly, so `t` is brought up to them before
    // anything is typed.
    rig.t = SECOND;
    rig.say("AT&S1");
    EXPECT_EQ(rig.modem.modem_status(rig.t + SECOND), MSR_CTS) << "&S1: DSR only with the call";
    rig.say("AT&C0");
    // No call is up here, so DCD comes from the &C0 setting alone; &C1 takes it away again just
    // below.
    EXPECT_EQ(rig.modem.modem_status(rig.t), MSR_CTS | MSR_DCD) << "&C0: DCD always on";
    rig.say("AT&C1");
    EXPECT_EQ(rig.modem.modem_status(rig.t), MSR_CTS);
    rig.up();
    EXPECT_EQ(rig.modem.modem_status(rig.t), MSR_CTS | MSR_DSR | MSR_DCD);
}

TEST(HayesCall, TheFarEndClosingDropsDcdAndSaysNoCarrier) {
    ModemProfile p = talking_profile();
    // Without a delay, the DCD drop and NO CARRIER both fall on the very moment the far end
    // closes, so the checks can be exact.
    p.hang_up_delay = 0;
    Rig rig(p);
    rig.up();
    // Set only now, because the time is counted from the moment the call is up.
    rig.call.close_at = rig.t + SECOND;
    EXPECT_TRUE(rig.dcd_at(rig.t + SECOND - 1));
    EXPECT_FALSE(rig.dcd_at(rig.t + SECOND));
    EXPECT_EQ(rig.take(rig.t + SECOND), NO_CARRIER);
    EXPECT_FALSE(rig.modem.in_call());
    // The modem must have left data mode by itself; otherwise this "AT" would be sent as data and
    // get no answer.
    rig.t += 2 * SECOND;
    EXPECT_EQ(rig.say("AT"), OK) << "back in command mode";
}

TEST(HayesCall, SevenBitsClearTheEighthBitBothWaysWhereTheWireDoes) {
    struct Case { const char* name; bool seven_bit_wire; LineSettings settings; char out; char in; };
    // 0xC1 is 'A' (0x41) with the top bit set, and 0xE2 is 'b' (0x62) with the top bit set. The
    // bit is cleared only when both the 7-bit setting and `seven_bit_wire` apply.
    const Case cases[] = {
        {"7E1 on a wire", true, AT_2400_7E1, 'A', 'b'},
        {"8N1 on a wire", true, AT_9600_8N1, '\xC1', '\xE2'},
        {"7E1 where the profile keeps the bit", false, AT_2400_7E1, '\xC1', '\xE2'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemProfile p = talking_profile();
        p.seven_bit_wire = c.seven_bit_wire;
        // With result codes off, no CONNECT text is mixed in with the one byte that comes from the
        // far end.
        p.results = false;
        Rig rig(p);
        rig.modem.settings(rig.t, c.settings);
        // This byte arrives together with the answer, so it can be read at exactly dial time plus
        // `delay`.
        rig.call.to_send = "\xE2";
        rig.say("ATDT5550142");
        rig.t += rig.call.delay;
        EXPECT_EQ(rig.take(), std::string(1, c.in));
        rig.type("\xC1");
        EXPECT_EQ(rig.call.sent, std::string(1, c.out));
    }
}

TEST(HayesCall, ABreakReachesNobody) {
    Rig rig;
    rig.up();
    // The break lasts from 1 ms to 300 ms. No stray byte from it may reach the far end, and the
    // call stays in data mode.
    rig.modem.line_break(rig.t + MS, true);
    rig.modem.line_break(rig.t + 300 * MS, false);
    rig.t += SECOND;
    rig.type("x");
    EXPECT_EQ(rig.call.sent, "x");
    EXPECT_TRUE(rig.modem.in_data_mode());
}
}  // namespace
