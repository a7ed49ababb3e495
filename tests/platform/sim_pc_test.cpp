// tests/platform/sim_pc_test.cpp — the simulated PC: its clock and idle rule, keys, files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/pc/clock.h"
#include "platform/sim/sim_machine.h"

namespace {
// Runs small lambdas as the program on a simulated PC and checks the time they take, the keys they
// get and the file errors they meet; the tick arithmetic and the video memory are checked
// directly. A test prepares the machine first (start of day, keys, files, faults, a serial line),
// hands the lambda to sim_run, then reads the machine's clock or the values left behind. The
// lambdas capture nothing, so values pass in and out through statics and globals.
constexpr Nanos TICK = NANOS_PER_SECOND * 65536 / 1193182;   // about 54.9 ms

// Counts n changes of the tick word, the way every wait of the program does.
void count_ticks(int n) {
    uint16_t seen = bios_tick_word();
    while (n > 0) {
        uint16_t now = bios_tick_word();
        // Unequal rather than greater, so the low word's wrap and the restart at midnight each
        // count as one tick.
        if (now != seen) {
            seen = now;
            --n;
        }
    }
}

TEST(TickClock, TheCountSinceMidnight) {
    EXPECT_EQ(ticks_at(0), 0);
    EXPECT_EQ(ticks_at(NANOS_PER_SECOND), 18);
    EXPECT_EQ(ticks_at(3600 * NANOS_PER_SECOND), 65543);     // an hour: the low word has wrapped once
    EXPECT_EQ(ticks_at(NANOS_PER_DAY - 1), 1573042);   // 86400 s x 1193182 / 65536
    EXPECT_GT(ticks_at(next_tick_at(123456789)), ticks_at(123456789));
    // 123456789 ns lies in tick 2, which ends near 164.8 ms; a microsecond before that the count
    // is still 2.
    EXPECT_EQ(ticks_at(next_tick_at(123456789) - NANOS_PER_US), ticks_at(123456789));
}

// The serial receive's pass: a status register, the tick word, the keyboard, each polled once.
void count_ticks_polling_everything(int n) {
    uint16_t seen = bios_tick_word();
    while (n > 0) {
        // The value is thrown away: other polls between two reads of the tick word must not change
        // how long the wait lasts.
        port_in(0x3FD);
        uint16_t now = bios_tick_word();
        if (now != seen) {
            seen = now;
            --n;
        }
        dos_console_poll();
    }
}

TEST(TickClock, AWaitOfNTicksLastsBetweenNMinusOneAndNPeriods) {
    const int waits[] = {1, 2, 18, 468};
    for (int n : waits)
        for (int phase = 0; phase < 10; ++phase)
            for (bool everything : {false, true}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " phase=" + std::to_string(phase) + " all=" + std::to_string(everything));
            SimOptions options;
            // Moves the start through a tick period in tenths: the later in the period a wait
            // begins, the sooner its first change comes.
            options.start_of_day = 10LL * 3600 * NANOS_PER_SECOND + phase * TICK / 10;
            SimMachine machine(options);
            // A static's initialiser would run only once, so the value is assigned separately on
            // every pass.
            static int ticks;
            ticks = n;
            Nanos start = machine.now();
            if (everything)
                sim_run(machine, [] { count_ticks_polling_everything(ticks); return 0; });
            else
                sim_run(machine, [] { count_ticks(ticks); return 0; });
            Nanos lasted = machine.now() - start;
            // For n = 18 that is 17 to 18 periods, about 933.7 to 988.7 ms, with a millisecond of
            // slack at either end.
            EXPECT_GE(lasted, (n - 1) * TICK - NANOS_PER_MS);
            EXPECT_LE(lasted, n * TICK + NANOS_PER_MS);
        }
}

TEST(TickClock, MidnightCountsAsOneTick) {
    SimOptions options;
    // Midnight falls about 0.68 into tick 1573042, so the start lies in tick 1573039 and the six
    // changes give the low words 176, 177, 178, 0, 1 and 2.
    options.start_of_day = NANOS_PER_DAY - 3 * TICK;
    SimMachine machine(options);
    static uint16_t words[6];
    sim_run(machine, [] {
        uint16_t seen = bios_tick_word();
        for (uint16_t& w : words) {
            while (bios_tick_word() == seen) {}
            w = seen = bios_tick_word();
        }
        return 0;
    });
    int zeros = 0;
    for (uint16_t w : words) zeros += w == 0 ? 1 : 0;
    EXPECT_EQ(zeros, 1) << "the count starts again from 0 once";
    // The machine's clock runs from its start, not from midnight; the sixth change comes about
    // five periods in.
    EXPECT_LT(machine.now(), 7 * TICK);
}

TEST(TickClock, PauseSleepsTheMachine) {
    SimMachine machine;
    Nanos start = machine.now();
    sim_run(machine, [] { pause_ms(50); return 0; });
    EXPECT_GE(machine.now() - start, 50 * NANOS_PER_MS);
    EXPECT_LT(machine.now() - start, 51 * NANOS_PER_MS);
}

// Notes, for every byte the UART hands over, how long after its last bit the machine's clock
// had run by then: a line behind a real device writes the byte at that moment.
class LatenessLine : public NullLine {
public:
    explicit LatenessLine(Pc* pc) : pc_(pc) {}
    void transmit(Nanos at, uint8_t) override { late.push_back(pc_->now() - at); }
    std::vector<Nanos> late;

private:
    Pc* pc_;
};

// A frame's last two bytes in THR and the shift register, then the program pauses or waits for
// a key (the alarm after an ESC, a prompt): the 8250 shifts them out on its own meanwhile.
TEST(TickClock, TheTransmitterRunsThroughPausesAndKeyWaits) {
    struct Case { const char* what; int (*entry)(); };
    const Case cases[] = {
        {"a pause", [] { pause_ms(900); return 0; }},
        {"a key wait", [] { return static_cast<int>(dos_console_wait()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimMachine machine;
        LatenessLine line(&machine);
        machine.attach_line(0, &line);
        machine.key('k', 900 * NANOS_PER_MS);
        static int (*entry)();
        entry = c.entry;
        sim_run(machine, [] {
            // Bit 7 of the line control register turns 0x3F8 and 0x3F9 into the divisor latch:
            // 115200 / 12 = 9600. Writing 0x03 clears that bit and must come before the data, or
            // the A would go into the divisor.
            port_out(0x3FB, 0x80);   // 9600 8N1
            port_out(0x3F8, 12);
            port_out(0x3F9, 0);
            port_out(0x3FB, 0x03);
            port_out(0x3F8, 'A');
            port_out(0x3F8, 'B');
            return entry();
        });
        ASSERT_EQ(line.late.size(), 2u);
        // Both bytes are out about 2.1 ms after the writes. Handed over only at the end of the 900
        // ms, they would be late by nearly all of it.
        for (Nanos late : line.late) EXPECT_LE(late, 2 * NANOS_PER_US);
    }
}

TEST(Keys, TimedKeysWaitForTheirTimeAndWaitedKeysForAWait) {
    SimMachine machine;
    machine.key('a', 100 * NANOS_PER_MS);
    machine.key('b');
    static int16_t early, polled_b;
    static uint8_t waited_a, waited_b;
    sim_run(machine, [] {
        early = dos_console_poll();
        waited_a = dos_console_wait();
        polled_b = dos_console_poll();
        waited_b = dos_console_wait();
        return 0;
    });
    EXPECT_EQ(early, -1);
    EXPECT_EQ(waited_a, 'a');
    EXPECT_EQ(polled_b, -1) << "a key typed at the prompt is not there before it";
    EXPECT_EQ(waited_b, 'b');
    EXPECT_GE(machine.now(), 100 * NANOS_PER_MS);
}

TEST(Keys, AnExtendedKeyGivesZeroThenItsCode) {
    SimMachine machine;
    machine.extended_key(59);
    static uint8_t first;
    static int16_t second;
    sim_run(machine, [] { first = dos_console_wait(); second = dos_console_poll(); return 0; });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 59);
}

TEST(Keys, WaitingWithNoKeyLeftFailsTheTest) {
    SimMachine machine;
    // No key can arrive any more, so the wait could never end; the SimFailure comes out through
    // sim_run instead.
    EXPECT_THROW(sim_run(machine, [] { dos_console_wait(); return 0; }), SimFailure);
}

// The critical-error protocol: each answer of the handler, carried out.
uint8_t answer_with;
int handler_calls;
uint16_t last_error_word, last_device_word;
uint8_t handler(uint16_t error_word, uint16_t device_word) {
    ++handler_calls;
    last_error_word = error_word;
    last_device_word = device_word;
    return answer_with;
}

struct FaultCase {
    const char* name;
    FileCall call;
    uint8_t answer;
    // How often the fault strikes: with 2 and a retry each time, the handler is called twice and
    // the third attempt opens the file.
    int times;
    int16_t open_result_sign;   // 1 opened, -1 failed
    int16_t read_result;        // for reads that run
    int status;
};

TEST(DosFiles, CriticalErrorAnswers) {
    const FaultCase cases[] = {
        {"read, retry succeeds", FileCall::read, CRITICAL_RETRY, 1, 1, 5, 0},
        {"read, ignore: no bytes", FileCall::read, CRITICAL_IGNORE, 1, 1, 0, 0},
        {"read, abort: status 2", FileCall::read, CRITICAL_ABORT, 1, 1, 0, 2},
        {"open, retry succeeds", FileCall::open, CRITICAL_RETRY, 2, 1, 5, 0},
        {"open, ignore: ordinary failure", FileCall::open, CRITICAL_IGNORE, 1, -1, 0, 0},
        {"open, abort: status 2", FileCall::open, CRITICAL_ABORT, 1, -1, 0, 2},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        machine.files.add("DATA.TXT", "hello");
        FileFault fault;
        fault.call = c.call;
        fault.times = c.times;
        // The error code, whether the device is a disk, and its drive: they reach the handler as
        // error word 2 and device word 2.
        fault.error = DeviceError{2, true, 2};
        machine.files.inject(fault);
        answer_with = c.answer;
        handler_calls = 0;
        static int16_t opened, got;
        // -9 marks a call that did not return: an abort ends the program inside it with status 2,
        // so the assignment never happens and opened stays negative.
        opened = got = -9;
        int status = sim_run(machine, [] {
            install_critical_error_handler(handler);
            uint8_t buffer[16];
            opened = dos_open("DATA.TXT");
            if (opened >= 0) got = dos_read(opened, buffer, sizeof buffer);
            return 0;
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(opened >= 0 ? 1 : -1, c.open_result_sign);
        if (c.status == 0 && opened >= 0) {
            EXPECT_EQ(got, c.read_result);
        }
        EXPECT_EQ(handler_calls, c.answer == CRITICAL_RETRY ? c.times : 1);
        EXPECT_EQ(last_error_word, 2);
        EXPECT_EQ(last_device_word, 2) << "a disk error names its drive";
    }
}

TEST(DosFiles, ADeviceThatIsNotADiskSetsBitFifteen) {
    SimMachine machine;
    machine.files.add("DATA.TXT", "x");
    FileFault fault;
    fault.call = FileCall::open;
    fault.error = DeviceError{9, false, 0};
    machine.files.inject(fault);
    answer_with = CRITICAL_IGNORE;
    sim_run(machine, [] {
        install_critical_error_handler(handler);
        return static_cast<int>(dos_open("DATA.TXT"));
    });
    EXPECT_EQ(last_error_word, 9);
    EXPECT_EQ(last_device_word, 0x8000);
}

TEST(Video, OnlyTheAdaptersSegmentHoldsCells) {
    SimOptions mono;
    mono.monochrome = true;
    SimMachine colour, monochrome(mono);
    // Word 0x63 of the BIOS data area holds the CRT controller's port base. In the equipment word
    // at 0x10, bits 4 and 5 both set mean a monochrome adapter.
    EXPECT_EQ(colour.bios_word(0x63), 0x3D4);
    EXPECT_EQ(monochrome.bios_word(0x63), 0x3B4);
    EXPECT_EQ(monochrome.bios_word(0x10) & 0x30, 0x30);
    EXPECT_NE(colour.bios_word(0x10) & 0x30, 0x30);
    colour.video_store(0xB000, 0, 0x1F41);
    colour.video_store(0xB800, 2, 0x1F42);
    // The store to 0xB000 is lost on a colour adapter, so this cell keeps its blank. A cell takes
    // two bytes, which makes offset 2 column 1; 0x1F42 is a B with attribute 0x1F.
    EXPECT_EQ(colour.video.cell(0, 0), 0x0720);
    EXPECT_EQ(colour.video.cell(1, 0), 0x1F42);
    // Because the bit changes on each read, a loop waiting for either state comes to an end.
    uint8_t a = colour.port_in(0x3DA), b = colour.port_in(0x3DA);
    EXPECT_NE(a & 1, b & 1) << "the retrace bit turns over from read to read";
}
}  // namespace
