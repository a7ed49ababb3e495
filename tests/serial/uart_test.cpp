// tests/serial/uart_test.cpp — the UART driver on the simulated PC: its register writes, its
// waits counted in clock ticks, its receive with the abort key, and the line signals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "driver/driver.h"
#include "platform/i8250.h"
#include "platform/machine.h"
#include "serial/serial.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"

namespace {
// Calls the UART driver's functions one at a time and checks the registers they leave, the events
// on the wire and the simulated time they take. A Port gives a test a fresh machine with a modem
// on COM1 and clean global state; the test calls init() itself, unless it needs other settings or
// an untouched UART. Bytes and keys are scheduled before the call under test, because that call
// returns only when its wait is over. Waits are measured in clock ticks, and a return that should
// be immediate is held to some microseconds.
constexpr Nanos MS = NANOS_PER_MS;
// The PC's timer runs at 1193182 Hz and ticks every 65536 counts, which is about 54.925 ms. The
// multiplication comes first because 65536 / 1193182 is 0 in integers.
constexpr Nanos TICK = NANOS_PER_SECOND * 65536 / 1193182;
constexpr uint8_t ESC = 27;

// The modem on COM1, the machine installed for direct calls, the port programmed 9600 8N1.
struct Port {
    explicit Port(const ModemScenario& scenario = ModemScenario{}, const SimOptions& options = SimOptions{})
        : rig(scenario, nullptr, options), installed(rig.machine) {
        // These globals outlive a test, so they are reset here; an abort_flag set by one test
        // would otherwise still be set in the next.
        comm_config = CommConfig{};
        comm_config.uart_base = COM1_BASE;
        transmission = TransmissionState{};
    }
    void init() { uart_init(DIVISOR_9600, 0, 0, FORMAT_8N1); }
    Nanos now() { return rig.machine.now(); }
    int ticks_since(Nanos from) { return ticks_between(rig.machine, from, now()); }
    // Declared before installed, so the machine is built before it is installed and destroyed
    // after installed is gone.
    ModemRig rig;
    InstalledMachine installed;
};

uint8_t reg(uint16_t offset) { return port_in(static_cast<uint16_t>(COM1_BASE + offset)); }

TEST(UartInit, LcrAndDivisorFromTheLineSettings) {
    // The expected LCR is the low bytes of the three fields joined by OR: 0x18 | 0x00 | 0x02 =
    // 0x1A for 7E1. The divisor is split into its two bytes: 384 is 0x0180, so DLL gets 0x80 and
    // DLM 0x01.
    struct Case { const char* name; uint16_t divisor, parity, stop, word; uint8_t lcr, dll, dlm; };
    const Case cases[] = {
        {"9600 7E1", 12, 0x18, 0x00, 0x02, 0x1A, 0x0C, 0x00},
        {"9600 8N1", 12, 0x00, 0x00, 0x03, 0x03, 0x0C, 0x00},
        {"300 8N1", 384, 0x00, 0x00, 0x03, 0x03, 0x80, 0x01},
        {"1200 7O1", 96, 0x08, 0x00, 0x02, 0x0A, 0x60, 0x00},
        {"2400 8E2", 48, 0x18, 0x04, 0x03, 0x1F, 0x30, 0x00},
        {"4800 7N2", 24, 0x00, 0x04, 0x02, 0x06, 0x18, 0x00},
        {"high bytes of the fields are not used", 12, 0xFF18, 0x7F00, 0x0102, 0x1A, 0x0C, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port port;
        uart_init(c.divisor, c.parity, c.stop, c.word);
        // Read back before DLAB is set below, so the exact match also shows that uart_init() left
        // DLAB off.
        EXPECT_EQ(reg(UART_LCR), c.lcr);
        const std::vector<WireEvent>& wire = port.rig.modem.wire();
        ASSERT_EQ(wire.size(), 1u) << "one change of settings, nothing else";
        EXPECT_EQ(wire[0].what, Wire::settings);
        EXPECT_EQ(wire[0].settings.divisor, c.divisor);
        EXPECT_EQ(wire[0].settings.format, c.lcr);
        // The divisor latches can be read only while DLAB is set. The wire has been checked by
        // now, so this write cannot upset the count of events.
        port_out(COM1_BASE + UART_LCR, c.lcr | LCR_DLAB);
        EXPECT_EQ(reg(UART_DLL), c.dll);
        EXPECT_EQ(reg(UART_DLM), c.dlm);
    }
}

TEST(UartInit, EndsABreakTurnsInterruptsOffAndLeavesMcrAlone) {
    ModemScenario scenario;
    scenario.initial_mcr = MCR_DTR | MCR_RTS;
    Port port(scenario);
    // No divisor has been programmed yet, which is why the wire starts with "0 8N1" and takes its
    // 9600 only from init().
    port_out(COM1_BASE + UART_LCR, 0x03 | LCR_BREAK);
    port_out(COM1_BASE + UART_IER, 0x0F);
    port.rig.modem.deliver(port.now(), "Q");
    // Lets Q arrive, so that init() finds a byte in the receiver besides the break and the enabled
    // interrupts.
    wait_ticks(1);
    port.init();
    EXPECT_EQ(reg(UART_IER), 0);
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_RTS);
    EXPECT_EQ(reg(UART_LSR) & LSR_DR, LSR_DR) << "a byte already received stays";
    std::vector<std::string> texts = wire_texts(wire_items(port.rig.modem));
    std::vector<std::string> expected = {"0 8N1", "BRK+", "in:\"Q\"", "BRK-", "9600 8N1"};
    EXPECT_EQ(texts, expected);
}

TEST(WaitTicks, CountsChangesOfTheTickWord) {
    struct Case { uint16_t count; Nanos phase; };
    // The phase is how far into a tick the wait begins. With TICK - 20 us the single tick is over
    // after 20 us; with phase 0 it takes its full length.
    const Case cases[] = {{0, 0}, {1, 0}, {1, TICK - 2 * NANOS_PER_US * 10}, {9, TICK / 3}, {36, TICK / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " ticks, phase " + std::to_string(c.phase));
        SimOptions options;
        options.start_of_day = 10LL * 3600 * NANOS_PER_SECOND;
        // Moves the start from 10:00 to the next tick boundary and then on by the phase.
        options.start_of_day += next_tick_at(options.start_of_day) - options.start_of_day + c.phase;
        Port port(ModemScenario{}, options);
        Nanos start = port.now();
        wait_ticks(c.count);
        EXPECT_EQ(port.ticks_since(start), c.count);
        // A wait of n changes lasts between n - 1 and n tick lengths, as the first tick is already
        // partly gone: 9 ticks from a phase of one third take about 8 2/3. The 20 us leave room
        // for the polling.
        EXPECT_LE(port.now() - start, c.count * TICK + 20 * NANOS_PER_US);
        if (c.count > 0) {
            EXPECT_GE(port.now() - start, (c.count - 1) * TICK);
        }
        // This can be 0 because the test never calls init(), and building a Port touches no
        // register either.
        EXPECT_EQ(port.rig.machine.uart_accesses(), 0u) << "no UART register is touched";
    }
}

TEST(WaitTicks, TheMidnightResetCountsAsOneTick) {
    SimOptions options;
    // Midnight falls in the middle of the wait. The tick word drops back to zero there, which is
    // one more change to a wait that counts changes but would mislead one that subtracts the start
    // value.
    options.start_of_day = NANOS_PER_DAY - 3 * TICK;
    Port port(ModemScenario{}, options);
    Nanos start = port.now();
    wait_ticks(6);
    EXPECT_EQ(port.ticks_since(start), 6);
    EXPECT_LT(port.rig.machine.day.day_time(port.now()), 4 * TICK) << "the wait ended three ticks after midnight";
    EXPECT_GT(port.now() - start, 5 * TICK);
}

TEST(ReceiveByte, AByteAlreadyWaitingComesBeforeTheKeyboardIsLooked) {
    Port port;
    port.init();
    port.rig.modem.deliver(port.now(), "b");
    port.rig.machine.key(ESC, 0);
    // Gives the byte time to arrive, so that both it and the ESC are there when receive_byte()
    // starts.
    wait_ticks(1);
    Nanos start = port.now();
    EXPECT_EQ(receive_byte(270), 'b');
    EXPECT_EQ(port.ticks_since(start), 0);
    EXPECT_EQ(port.rig.machine.keys.size(), 1) << "ESC still waits in the queue";
    EXPECT_EQ(transmission.abort_flag, 0);
}

TEST(ReceiveByte, ZeroTicksMakeNoPassAndOnlyLookOnce) {
    Port port;
    port.init();
    port.rig.machine.key(ESC, 0);
    EXPECT_EQ(receive_byte(0), NO_BYTE);
    EXPECT_EQ(port.rig.machine.keys.size(), 1) << "the keyboard was not looked at";
    // The same call with a byte in the receiver: a limit of zero still returns what has already
    // come.
    port.rig.modem.deliver(port.now(), "z");
    wait_ticks(1);
    EXPECT_EQ(receive_byte(0), 'z') << "the last look finds a byte";
}

TEST(ReceiveByte, ByteArrivingInTimeTimeOutAndA0xFF) {
    // ticks is the limit passed in, ticks_taken the time expected: 500 ms is 9.1 ticks, hence 9
    // out of 18. A received 0xFF has the value of NO_BYTE, so only the time shows that the wait
    // ended after 1 tick and not after 270.
    struct Case { const char* name; std::string bytes; Nanos after; uint16_t ticks; uint8_t result; int ticks_taken; };
    const Case cases[] = {
        {"a byte in time", "A", 500 * MS, 18, 'A', 9},
        {"nothing in time", "", 0, 18, NO_BYTE, 18},
        {"a byte just too late", "A", 19 * TICK, 18, NO_BYTE, 18},
        {"0xFF looks like nothing", "\xFF", 100 * MS, 270, NO_BYTE, 1},
        {"a NUL byte", std::string(1, '\0'), 100 * MS, 270, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port port;
        port.init();
        wait_ticks(1);   // start on a tick boundary, so that tick counts are exact
        Nanos start = port.now();
        if (!c.bytes.empty()) port.rig.modem.deliver(start + c.after, c.bytes);
        EXPECT_EQ(receive_byte(c.ticks), c.result);
        EXPECT_NEAR(port.ticks_since(start), c.ticks_taken, 1);
        // A NUL byte and an abort both return 0; abort_flag is what tells them apart.
        EXPECT_EQ(transmission.abort_flag, 0);
    }
}

TEST(ReceiveByte, EscDuringTheWaitRunsTheAbortAndReturnsZero) {
    Port port;
    port.init();
    Nanos start = port.now();
    port.rig.machine.key(ESC, start + 300 * MS);
    port.rig.machine.key('x');
    // 270 ticks are about 14.8 s, so this byte would have been returned if the wait had gone on
    // after the ESC.
    port.rig.modem.deliver(start + 10 * NANOS_PER_SECOND, "A");
    EXPECT_EQ(receive_byte(270), 0);
    EXPECT_EQ(transmission.abort_flag, 1);
    EXPECT_EQ(port.rig.machine.screens_at_key_wait.size(), 1u) << "the abort sequence waited for the operator's key";
    EXPECT_LT(port.now() - start, 3 * NANOS_PER_SECOND) << "the wait ended with the abort";
    EXPECT_EQ(port.rig.machine.text_at(6, 10, 41), StatusMessage[MSG_USER_DISCONNECT]);
}

TEST(DrainInput, StopsAtTheCountOrAtTheFirstQuietWindow) {
    {
        SCOPED_TRACE("a line that keeps sending");
        Port port;
        port.init();
        Nanos start = port.now();
        // A gap of 30 ms is shorter than one tick, so the line does not go quiet for the drain.
        // The fifth byte comes at 4 * 30 = 120 ms.
        for (int i = 0; i < 20; ++i) port.rig.modem.deliver(start + i * 30 * MS, std::string(1, static_cast<char>('a' + i)));
        drain_input(5);
        EXPECT_LT(port.now() - start - 4 * 30 * MS, 10 * NANOS_PER_US) << "returned as the fifth came";
        EXPECT_EQ(receive_byte(2), 'f') << "the sixth was left for the next reader";
    }
    {
        SCOPED_TRACE("a quiet line");
        Port port;
        port.init();
        wait_ticks(1);
        Nanos start = port.now();
        drain_input(10);
        // Nothing comes, so the first window of 2 ticks ends the drain, whatever is left of the
        // count of 10.
        EXPECT_EQ(port.ticks_since(start), 2);
    }
    {
        SCOPED_TRACE("a 0xFF stops the drain as quiet does");
        Port port;
        port.init();
        // The literal is in two parts because a hex escape would take the a and f of "after" as
        // further digits.
        port.rig.modem.deliver(port.now(), "\xFF" "after");
        drain_input(10);
        // The drain took the 0xFF and went no further, so the next byte on the line is the first
        // of "after".
        EXPECT_EQ(receive_byte(2), 'a');
    }
    {
        SCOPED_TRACE("the count is a signed byte");
        Port port;
        port.init();
        port.rig.modem.deliver(port.now(), "kept");
        // The four bytes arrive within this tick and nobody reads them. The receiver holds one
        // byte, so each replaces the one before and t is left.
        wait_ticks(1);
        Nanos start = port.now();
        // -56 is the byte 200 seen as signed. Being below zero, it makes the drain return at once
        // with nothing read.
        drain_input(static_cast<int8_t>(-56));
        EXPECT_LT(port.now() - start, 10 * NANOS_PER_US);
        EXPECT_EQ(poll_byte(), 't');
    }
}

TEST(WaitCarrier, DcdAlreadyOnAndZeroTicks) {
    ModemScenario scenario;
    scenario.carrier_delay = 0;
    Port port(scenario);
    port.init();
    // Compared with the count after the call, this shows that a wait of zero ticks gives its
    // answer without touching the UART.
    uint32_t before = port.rig.machine.uart_accesses();
    EXPECT_EQ(wait_carrier(0), NO_BYTE);
    EXPECT_EQ(port.rig.machine.uart_accesses(), before) << "MSR is not read";
    const uint8_t dial_command[] = {'A', 'T', 'D', '1', '\r'};
    send_bytes(sizeof dial_command, dial_command);
    // Lets the command reach the modem, whose carrier then follows without delay, so DCD is on
    // before the wait starts.
    wait_ticks(1);
    Nanos start = port.now();
    EXPECT_EQ(wait_carrier(468), CARRIER);
    EXPECT_LT(port.now() - start, 10 * NANOS_PER_US) << "found on the first pass";
}

TEST(WaitCarrier, DoesNotLookAtTheKeyboard) {
    Port port;
    port.init();
    port.rig.machine.key(ESC, 0);
    EXPECT_EQ(wait_carrier(18), NO_BYTE);
    EXPECT_EQ(port.rig.machine.keys.size(), 1);
}

TEST(LineSignals, DropDtrKeepsRtsAndSendBreakKeepsTheSettings) {
    ModemScenario scenario;
    // The 0x08 bit is set to show that drop_dtr() clears DTR alone and writes the other MCR bits
    // back as they were.
    scenario.initial_mcr = MCR_DTR | MCR_RTS | 0x08;
    Port port(scenario);
    uart_init(12, 0x18, 0x00, 0x02);
    drop_dtr();
    EXPECT_EQ(reg(UART_MCR), MCR_RTS | 0x08);
    Nanos start = port.now();
    send_break();
    // 0x18 | 0x02 from the settings above: the break bit is gone again and parity and word length
    // are unchanged.
    EXPECT_EQ(reg(UART_LCR), 0x1A);
    std::vector<WireItem> items = wire_items(port.rig.modem);
    std::vector<std::string> expected = {"9600 7E1", "DTR-", "BRK+", "DSR-", "BRK-"};
    EXPECT_EQ(wire_texts(items), expected);
    // Items 2 and 4 are the two ends of the break; DSR- falls between them, as the modem follows
    // the DTR drop while the break is on.
    EXPECT_EQ(ticks_between(port.rig.machine, items[2], items[4]), 36);
    EXPECT_LT(items[2].start - start, 10 * NANOS_PER_US) << "the break began at once on an idle line";
}

TEST(SendBytes, BackToBackAtTheLineRate) {
    Port port;
    port.init();
    const std::string text = "ATE0Q1X0S7=25\r";
    Nanos start = port.now();
    send_bytes(static_cast<uint16_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
    // Gives the last bytes, which may still be inside the UART, time to reach the wire.
    wait_ticks(1);
    EXPECT_EQ(bytes_out(port.rig.modem), text);
    const Nanos ct = character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
    std::vector<Nanos> at;
    for (const WireEvent& e : port.rig.modem.wire())
        if (e.what == Wire::to_modem) at.push_back(e.at);
    // Exactly one character time apart: the next byte must be waiting before the current one has
    // left, or a gap would show.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], ct) << i;
    EXPECT_LT(at.front() - start, ct + 10 * NANOS_PER_US);
}

TEST(DialSend, RaisesDtrSendsWaitsForDsrRaisesRtsWaitsForCts) {
    Port port;
    port.init();
    const uint8_t command[] = {'A', 'T', 'D', 'T', '1', '\r'};
    EXPECT_EQ(dial_send(sizeof command, command), 0);
    std::vector<std::string> expected = {"9600 8N1", "DTR+", "\"ATDT1\\r\"", "DSR+", "RTS+", "CTS+"};
    std::vector<WireItem> items = wire_items(port.rig.modem);
    EXPECT_EQ(wire_texts(items), expected);
    // Item 3 is DSR+, item 4 RTS+ and item 5 CTS+.
    EXPECT_LT(items[4].start - items[3].start, 10 * NANOS_PER_US) << "RTS right after DSR was seen";
    EXPECT_LT(port.now() - items[5].start, 10 * NANOS_PER_US) << "returned as CTS came";
}

TEST(DialSend, GivesUpWhenDsrOrCtsNeverComeWithinTheSharedLimit) {
    // DSR and CTS share one limit. In the last case DSR takes 10 s of the 546 ticks, about 30 s,
    // and the wait for CTS gets only the rest; a limit of its own would make the total longer.
    struct Case { const char* name; SignalRule dsr, cts; Nanos dsr_delay; bool rts_raised; };
    const Case cases[] = {
        {"no DSR", SignalRule::never, SignalRule::follows, 0, false},
        {"no CTS", SignalRule::follows, SignalRule::never, 0, true},
        {"DSR late, then no CTS", SignalRule::follows, SignalRule::never, 10 * NANOS_PER_SECOND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemScenario scenario;
        scenario.dsr = c.dsr;
        scenario.cts = c.cts;
        scenario.dsr_delay = c.dsr_delay;
        Port port(scenario);
        port.init();
        port.rig.machine.key(ESC, 0);
        const uint8_t command[] = {'A', 'T', 'D', 'T', '1', '\r'};
        EXPECT_EQ(dial_send(sizeof command, command), -1);
        std::vector<WireItem> items = wire_items(port.rig.modem);
        EXPECT_EQ(bytes_out(port.rig.modem), "ATDT1\r");
        // Ends up as the moment the command's last byte was written, where the limit starts. A
        // text that begins with a quote is one the program sent; received bytes begin with in:
        // instead.
        Nanos last_written = 0;
        for (const WireItem& item : items)
            if (item.text[0] == '"') last_written = item.end;
        EXPECT_EQ(ticks_between(port.rig.machine, last_written, port.now()), 546);
        EXPECT_EQ(find_item(items, "RTS+") >= 0, c.rts_raised);
        EXPECT_EQ(port.rig.machine.keys.size(), 1) << "the keyboard is not read";
    }
}
}  // namespace
