// tests/platform/uart8250_test.cpp — the 8250 model over a line that records what it hears.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/i8250.h"
#include "platform/pc/line.h"
#include "platform/pc/uart8250.h"
#include "support/modem_fixture.h"

namespace {
// Drives the 8250 model register by register and checks what comes out on its other side. Bench
// moves a clock by hand and brings the UART up to that time before each register access, while
// RecordingLine notes the settings, signals, breaks and bytes it is handed, with their times.
// Bytes for the program go the other way: a test fills incoming, the UART collects them as their
// times come, and byte_read() tells which ones the program took.
constexpr Nanos US = NANOS_PER_US;
constexpr Nanos MS = NANOS_PER_MS;

// Records every call as text with its time; brings the bytes and signals a test gives it.
class RecordingLine : public Line {
public:
    // Both numbers print in decimal, so divisor 48 with format 0x1A reads "settings 48/26".
    void settings(Nanos at, const LineSettings& s) override {
        heard.push_back("settings " + std::to_string(s.divisor) + "/" + std::to_string(s.format));
        times.push_back(at);
    }
    // Capitals mean the signal is on: "control DTR rts" is DTR raised with RTS low.
    void control(Nanos at, bool dtr, bool rts) override {
        heard.push_back(std::string("control ") + (dtr ? "DTR" : "dtr") + (rts ? " RTS" : " rts"));
        times.push_back(at);
    }
    void line_break(Nanos at, bool on) override {
        heard.push_back(on ? "break on" : "break off");
        times.push_back(at);
    }
    void transmit(Nanos at, uint8_t byte) override {
        heard.push_back(std::string("byte ") + static_cast<char>(byte));
        times.push_back(at);
    }
    // Hands over the front byte once its time has come, a byte due exactly at until included. It
    // looks no further than the front, so incoming must be in time order: a late byte there would
    // hold back the ones behind it.
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override {
        if (incoming.empty() || incoming.front().second > until) return false;
        *byte = incoming.front().first;
        *arrived = incoming.front().second;
        incoming.pop_front();
        return true;
    }
    uint8_t modem_status(Nanos) override { return msr; }
    // Strictly later than after: a byte due at that very moment can already be had from receive(),
    // and naming it here would give a deadline that does not move on.
    Nanos next_event(Nanos after) override {
        for (const auto& b : incoming)
            if (b.second > after) return b.second;
        return NEVER;
    }
    uint8_t initial_mcr() override { return mcr_at_start; }
    void byte_read(Nanos at, uint8_t byte, Nanos arrived) override { reads.push_back({at, byte, arrived}); }

    struct Read {
        Nanos at;
        uint8_t byte;
        Nanos arrived;
        bool operator==(const Read& o) const { return at == o.at && byte == o.byte && arrived == o.arrived; }
    };
    std::vector<Read> reads;   // what the program took from RBR
    // Grows together with times, so entry i of one belongs to entry i of the other; clear both or
    // neither.
    std::vector<std::string> heard;
    std::vector<Nanos> times;
    std::deque<std::pair<uint8_t, Nanos>> incoming;
    uint8_t msr = 0;
    // Handed out through initial_mcr(), so a test that changes it has to attach the line again.
    uint8_t mcr_at_start = 0;
};

// A UART on a recording line with a clock the test moves; every access syncs first, as the PC does.
struct Bench {
    RecordingLine line;
    Uart8250 uart;
    Nanos now = 0;
    Bench() { uart.attach(&line, 0); }
    uint8_t in(uint16_t offset) {
        uart.sync(now);
        return uart.read(offset, now);
    }
    void out(uint16_t offset, uint8_t value) {
        uart.sync(now);
        uart.write(offset, value, now);
    }
    // DLAB has to be set first, as the divisor bytes share their offsets with THR and IER; the
    // last write closes the latch and sets the format in one go. Divisor 384 is 0x180, so DLL gets
    // 0x80 and DLM 0x01.
    void program(uint16_t divisor, uint8_t format) {
        out(UART_LCR, LCR_DLAB);
        out(UART_DLL, static_cast<uint8_t>(divisor & 0xFF));
        out(UART_DLM, static_cast<uint8_t>(divisor >> 8));
        out(UART_LCR, format);
    }
    // The speed and format most cases run at; returns their character time.
    Nanos program_9600_8n1() {
        program(DIVISOR_9600, FORMAT_8N1);
        // Ten bits at 9600 baud, about 1.04 ms.
        return character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
    }
    void forget_heard() {   // so that a case sees only what comes after its set-up
        line.heard.clear();
        line.times.clear();
    }
    void advance(Nanos by) {
        now += by;
        uart.sync(now);
    }
    // Sends as a polling program does: waits for THRE, checking every microsecond.
    void send(const std::string& text) {
        for (char c : text) {
            while (!(in(UART_LSR) & LSR_THRE)) now += US;
            // After the last character this returns at once, so the final bytes may still be on
            // their way, one in THR and one in the shift register.
            out(UART_THR, static_cast<uint8_t>(c));
        }
    }
};

// A character is one start bit, the data bits, a parity bit if enabled and the stop bits: 0x1F
// gives 1 + 8 + 1 + 2 = 12 bits, or 1.25 ms at 9600 baud. The speed is 115200 over the divisor, so
// 384 gives 300 baud.
TEST(LineSettings, FormatBitsAndCharacterTimes) {
    struct Case { uint8_t format; int data, stop; bool parity, even; int bits; };
    const Case cases[] = {
        {0x03, 8, 1, false, false, 10}, {0x1A, 7, 1, true, true, 10}, {0x0A, 7, 1, true, false, 10},
        {0x07, 8, 2, false, false, 11}, {0x1F, 8, 2, true, true, 12}, {0x0E, 7, 2, true, false, 11},
        {0x02, 7, 1, false, false, 9},  {0x00, 5, 1, false, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        EXPECT_EQ(line_data_bits(c.format), c.data);
        EXPECT_EQ(line_stop_bits(c.format), c.stop);
        EXPECT_EQ(line_parity_enabled(c.format), c.parity);
        EXPECT_EQ(line_parity_even(c.format), c.even);
        EXPECT_EQ(character_time(LineSettings{12, c.format}), c.bits * NANOS_PER_SECOND / 9600);
    }
    EXPECT_EQ(line_baud(384), 300u);
    EXPECT_EQ(line_baud(12), 9600u);
    // Divisor 0 has no speed and must give 0, not a division by zero.
    EXPECT_EQ(line_baud(0), 0u);
    EXPECT_EQ(character_time(LineSettings{384, 0x03}), 10 * NANOS_PER_SECOND / 300);
}

// The line hears one settings entry for the four writes in program(), not one per divisor byte.
// The break bit is kept apart from the format, so setting it adds a break entry and no settings
// entry.
TEST(Uart8250, SettingsReachTheLineOnlyWhenSpeedOrFormatChange) {
    Bench b;
    b.program(12, 0x03);
    b.out(UART_LCR, 0x03);            // the same again
    b.out(UART_LCR, 0x03 | LCR_BREAK);   // only the break bit
    b.out(UART_LCR, 0x03);
    b.out(UART_LCR, LCR_DLAB | 0x03);    // the latch opened, nothing changed
    // DLM still holds 0 from program(), so the divisor becomes 48, which is 2400 baud.
    b.out(UART_DLL, 48);
    b.out(UART_LCR, 0x03);            // now the speed has changed
    b.out(UART_LCR, 0x1A);            // and the format
    std::vector<std::string> expected = {"settings 12/3", "break on", "break off", "settings 48/3", "settings 48/26"};
    EXPECT_EQ(b.line.heard, expected);
}

TEST(Uart8250, TheDivisorLatchAndTheRegistersReadBack) {
    Bench b;
    b.program(384, 0x1A);
    EXPECT_EQ(b.in(UART_LCR), 0x1A);
    // IER shares its offset with DLM. Written with the latch closed, 0x05 must not reach the
    // divisor, whose high byte still reads 0x01 below.
    b.out(UART_IER, 0x05);
    EXPECT_EQ(b.in(UART_IER), 0x05) << "IER is kept";
    b.out(UART_LCR, LCR_DLAB | 0x1A);
    EXPECT_EQ(b.in(UART_DLL), 0x80);
    EXPECT_EQ(b.in(UART_DLM), 0x01);
    b.out(UART_LCR, 0x1A);
    EXPECT_EQ(b.in(UART_IER), 0x05) << "the latch did not touch IER";
    // Bit 0 set means nothing is pending, and it stays set although IER has two sources enabled.
    EXPECT_EQ(b.in(UART_IIR), 0x01) << "no interrupt is ever pending";
}

TEST(Uart8250, McrStartsAsTheLineReportsAndHandsOnlyChanges) {
    Bench b;
    b.line.mcr_at_start = MCR_RTS;
    // Bench has already attached the line while its MCR was 0, so it is attached again to pick up
    // the new value. Taking that value over is no change: the first entry heard comes from the
    // write that raises DTR.
    b.uart.attach(&b.line, 0);
    EXPECT_EQ(b.in(UART_MCR), MCR_RTS);
    b.out(UART_MCR, MCR_RTS | MCR_DTR);
    b.out(UART_MCR, MCR_RTS | MCR_DTR | 0x08);   // OUT2 alone: the line has no pin for it
    b.out(UART_MCR, 0x08 | MCR_RTS);
    std::vector<std::string> expected = {"control DTR RTS", "control dtr RTS"};
    EXPECT_EQ(b.line.heard, expected);
    // 0x01 is the chip's change-of-CTS bit, set here to see that it is masked off.
    b.line.msr = MSR_DCD | MSR_CTS | 0x01;
    EXPECT_EQ(b.in(UART_MSR), MSR_DCD | MSR_CTS) << "only CTS, DSR and DCD come from the line";
}

// The line gets a byte when its last bit has gone, so byte i is timed at start + (i + 1) * ct. The
// times come out exact although send() polls in steps of a microsecond, because the next byte is
// in THR before the shift register runs empty.
TEST(Uart8250, BytesGoOutBackToBackAtTheLineRate) {
    Bench b;
    const Nanos ct = b.program_9600_8n1();
    b.forget_heard();
    Nanos start = b.now;
    b.out(UART_THR, 'A');
    EXPECT_EQ(b.in(UART_LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE) << "A moved on to the shift register";
    b.out(UART_THR, 'B');
    EXPECT_EQ(b.in(UART_LSR) & LSR_THRE, 0) << "B waits in THR";
    EXPECT_EQ(b.uart.next_deadline(), start + ct);
    b.send("CD");
    b.advance(10 * ct);
    ASSERT_EQ(b.line.heard.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.line.times[i], start + (i + 1) * ct) << i;
    EXPECT_EQ(b.line.heard[3], "byte D");
    EXPECT_EQ(b.in(UART_LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
}

// send() returns soon after the second plus begins to go out, with the third in THR. The break is
// therefore requested about one character time in and must be held back for two more.
TEST(Uart8250, TheBreakWaitsForTheBytesAlreadyWrittenToLeaveWhole) {
    Bench b;
    const Nanos ct = b.program_9600_8n1();
    b.forget_heard();
    Nanos start = b.now;
    b.send("+++");
    b.out(UART_LCR, b.in(UART_LCR) | LCR_BREAK);
    Nanos asked = b.now;
    b.advance(100 * MS);
    b.out(UART_LCR, b.in(UART_LCR) & ~LCR_BREAK);
    std::vector<std::string> expected = {"byte +", "byte +", "byte +", "break on", "break off"};
    EXPECT_EQ(b.line.heard, expected);
    EXPECT_LT(asked, start + 3 * ct) << "the break was asked for while the last plus was still going out";
    EXPECT_EQ(b.line.times[3], b.line.times[2]) << "the break begins as the third plus ends";
    EXPECT_EQ(b.line.times[2], start + 3 * ct);
    EXPECT_EQ(b.line.times[4], b.now) << "with nothing left to send, at once";
}

TEST(Uart8250, ABreakOnAnIdleLineBeginsAtOnce) {
    Bench b;
    b.program_9600_8n1();
    b.advance(5 * MS);
    b.out(UART_LCR, FORMAT_8N1 | LCR_BREAK);
    EXPECT_EQ(b.line.heard.back(), "break on");
    EXPECT_EQ(b.line.times.back(), b.now);
}

// A single sync covers both arrivals, so the second byte replaces the first in RBR before the
// program has looked.
TEST(Uart8250, TwoBytesNobodyReadsLeaveOnlyTheSecond) {
    Bench b;
    b.program_9600_8n1();
    b.line.incoming = {{'1', 10 * MS}, {'2', 20 * MS}};
    b.advance(30 * MS);
    // Read once and kept, because reading LSR clears the overrun bit.
    uint8_t lsr = b.in(UART_LSR);
    EXPECT_TRUE(lsr & LSR_DR);
    EXPECT_TRUE(lsr & LSR_OE) << "the chip marks the overrun; the program never looks";
    EXPECT_EQ(b.in(UART_RBR), '2');
    EXPECT_EQ(b.in(UART_LSR) & (LSR_DR | LSR_OE), 0);
    EXPECT_EQ(b.in(UART_RBR), '2') << "RBR still holds it";
    // Read at 30 ms, arrived at 20 ms: the arrival reported is the byte's own and not the time of
    // the read.
    const std::vector<RecordingLine::Read> taken = {{30 * MS, '2', 20 * MS}};
    EXPECT_EQ(b.line.reads, taken) << "the line hears of the one byte read, once; the overrun one never";
}

// The bytes arrive in the same instant, but the model loads RBR once per character time, so a
// program polling every 10 microseconds gets them one at a time. The 30 bytes take about 31 ms.
TEST(Uart8250, ABurstIsReadByteByByteNoneLost) {
    Bench b;
    const Nanos ct = b.program_9600_8n1();
    const std::string burst = "a TCP segment's worth of bytes";
    for (char c : burst) b.line.incoming.emplace_back(static_cast<uint8_t>(c), 7 * MS);
    std::string read;
    std::vector<Nanos> when;
    // The 100 ms limit ends the loop if a byte is lost; the comparison after it then fails instead
    // of the test hanging.
    while (read.size() < burst.size() && b.now < 100 * MS) {
        if (b.in(UART_LSR) & LSR_DR) {
            read += static_cast<char>(b.in(UART_RBR));
            when.push_back(b.now);
        }
        b.now += 10 * US;
    }
    EXPECT_EQ(read, burst);
    // The 20 microseconds allowed here and below are two polling steps.
    EXPECT_LE(when.front(), 7 * MS + 20 * US);
    for (size_t i = 1; i < when.size(); ++i) EXPECT_GE(when[i] - when[i - 1], ct - 20 * US) << i;
    EXPECT_LT(when.back(), 7 * MS + static_cast<Nanos>(burst.size()) * ct + 20 * US);
}

TEST(Uart8250, TheNextDeadlineCoversTheRbrLoadAndTheLine) {
    Bench b;
    const Nanos ct = b.program_9600_8n1();
    b.line.incoming = {{'x', 5 * MS}, {'y', 5 * MS}, {'z', 40 * MS}};
    EXPECT_EQ(b.uart.next_deadline(), 5 * MS);
    b.now = 5 * MS;
    EXPECT_EQ(b.in(UART_RBR), 'x');
    EXPECT_EQ(b.uart.next_deadline(), 5 * MS + ct) << "y moves in one character time later";
    b.now = 5 * MS + ct;
    EXPECT_EQ(b.in(UART_RBR), 'y');
    // With nothing left to load into RBR, the deadline is the line's next byte.
    EXPECT_EQ(b.uart.next_deadline(), 40 * MS);
}

// A machine whose program does not look at the receiver sleeps through RBR's loads: they are
// made, each at its time, when it next runs.
TEST(Uart8250, TheDeadlineWithoutTheReceiverLeavesOutRbrLoads) {
    Bench b;
    const Nanos ct = b.program_9600_8n1();
    b.line.incoming = {{'x', 5 * MS}, {'y', 5 * MS}};
    b.now = 5 * MS;
    b.uart.sync(b.now);
    EXPECT_EQ(b.uart.next_deadline(), 5 * MS + ct);
    EXPECT_EQ(b.uart.next_deadline(false), NEVER);
    // y was due in RBR one character time after x, which nobody had read, so this late access must
    // find both the byte and the overrun.
    b.now = 50 * MS;
    EXPECT_EQ(b.in(UART_LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
    EXPECT_EQ(b.in(UART_RBR), 'y');
}
}  // namespace
