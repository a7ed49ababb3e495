// tests/linux/linux_machine_test.cpp — the real machine with a pipe for its terminal: typed
// bytes reach the DOS console as keys, and the screen reaches the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_machine.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/lines/tty_line.h"
#include "platform/linux/terminal/terminal.h"

namespace {
class LinuxMachineTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(keys_, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(screen_, O_CLOEXEC | O_NONBLOCK), 0);
    }
    void TearDown() override {
        for (int fd : {keys_[0], keys_[1], screen_[0], screen_[1]}) close(fd);
    }
    void type(const std::string& bytes) { ASSERT_EQ(write(keys_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // What the display's thread has written, once it holds `text` (or after a generous while).
    std::string screen_output_with(const std::string& text) {
        std::string out;
        for (int waits = 0; waits < 100 && out.find(text) == std::string::npos; ++waits) {
            struct pollfd p{screen_[0], POLLIN, 0};
            poll(&p, 1, 100);
            char buffer[4096];
            ssize_t n;
            while ((n = read(screen_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    int keys_[2];
    int screen_[2];
};

TEST_F(LinuxMachineTest, TypedBytesBecomeDosKeys) {
    PosixFiles files;
    LinuxDevices devices;
    devices.key_fd = keys_[0];
    devices.files = &files;
    LinuxMachine machine(false, devices);
    type("a\x1b[B\x03");
    EXPECT_EQ(machine.console_wait(), 'a');
    EXPECT_EQ(machine.console_wait(), 0);
    EXPECT_EQ(machine.console_wait(), 80);   // Down: its scan code waits as the next byte
    EXPECT_EQ(machine.console_wait(), 3);    // Ctrl-C is a key
    EXPECT_EQ(machine.console_poll(), -1);
    type("\x1b");                            // a lone ESC comes once its wait is over
    EXPECT_EQ(machine.console_wait(), 27);
    type("\x1b[2");                          // the rest of a sequence in a later read
    type("1~");
    EXPECT_EQ(machine.console_wait(), 0);
    EXPECT_EQ(machine.console_wait(), 68);
}

TEST_F(LinuxMachineTest, TheScreenGoesOutWhenTheProgramWaits) {
    PosixFiles files;
    DisplayOptions options;
    options.colours = 16;
    Display display(screen_[1], options);
    LinuxDevices devices;
    devices.display = &display;
    devices.key_fd = keys_[0];
    devices.files = &files;
    LinuxMachine machine(false, devices);
    machine.video_store(COLOUR_SEGMENT, 2 * (SCREEN_COLUMNS * 3 + 5), 0x1F41);
    machine.pause_ms(1);
    std::string first = screen_output_with("A");
    EXPECT_NE(first.find("\x1b[0;97;44mA"), std::string::npos);   // the first picture is whole
    machine.video_store(COLOUR_SEGMENT, 2 * (SCREEN_COLUMNS * 3 + 6), 0x1F42);
    type("k");
    EXPECT_EQ(machine.console_wait(), 'k');
    std::string second = screen_output_with("B");
    EXPECT_NE(second.find("B"), std::string::npos);
    EXPECT_EQ(second.find("A"), std::string::npos);   // only what changed
}

TEST_F(LinuxMachineTest, TheTickWordFollowsTheTimeOfDay) {
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    Nanos day = local_time_of_day();
    uint16_t expected = static_cast<uint16_t>(ticks_at(day));
    uint16_t tick = machine.tick_word();
    EXPECT_LE(static_cast<uint16_t>(tick - expected), 1);   // the same tick, or the next one
    uint16_t seen = machine.tick_word();
    while (machine.tick_word() == seen) {}                   // a real wait: the machine sleeps
    EXPECT_EQ(static_cast<uint16_t>(machine.tick_word() - seen), 1);
}
// A line whose descriptor stays readable, and which takes nothing from it.
class StuckLine : public NullLine {
public:
    explicit StuckLine(int fd) : fd_(fd) {}
    int poll_descriptor() override { return fd_; }

private:
    int fd_;
};

TEST_F(LinuxMachineTest, ALineThatStaysReadableDoesNotSpinTheMachine) {
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    type("unread bytes");   // the key pipe serves as the line's descriptor here
    machine.attach_com(0, std::make_unique<StuckLine>(keys_[0]));
    Nanos until = machine.now() + 30 * NANOS_PER_MS;
    int wakes = 0;
    while (machine.now() < until && wakes < 100000) {
        machine.idle_until(until);
        ++wakes;
    }
    // At most one wake for the descriptor each LINE_REARM, where spinning would make thousands.
    EXPECT_LE(wakes, 4 * (30 * NANOS_PER_MS / LINE_REARM)) << wakes;
    machine.port_in(COM_BASE[0] + 5);
    Nanos later = machine.now() + 30 * NANOS_PER_MS;
    machine.idle_until(later);
    EXPECT_LT(machine.now(), later);   // after a look, the bytes wake it at once
}
// A pseudo-terminal has no modem lines: a wait on it sleeps until its deadline, not woken every
// few ms to look at lines that cannot change.
TEST_F(LinuxMachineTest, ALineWithoutModemLinesIsNotPolled) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    auto line = std::make_unique<TtyLine>(ptsname(master));
    ASSERT_TRUE(line->open_now());
    machine.attach_com(0, std::move(line));
    Nanos until = machine.now() + 100 * NANOS_PER_MS;
    int wakes = 0;
    while (machine.now() < until && wakes < 1000) {
        machine.idle_until(until);
        ++wakes;
    }
    EXPECT_LE(wakes, 2) << "woken " << wakes << " times in 100 ms";
    close(master);
}

// What the 8250 takes from a line, with the times the line gives.
class ArrivalWatch : public ForwardingLine {
public:
    explicit ArrivalWatch(std::unique_ptr<Line> inner) : ForwardingLine(inner.get()), inner_(std::move(inner)) {}
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override {
        if (!ForwardingLine::receive(until, byte, arrived)) return false;
        taken_at.push_back(until);
        arrivals.push_back(*arrived);
        return true;
    }
    std::vector<Nanos> taken_at, arrivals;

private:
    std::unique_ptr<Line> inner_;
};

// Bytes that come while the program waits for carrier (MSR and the clock, never LSR) wake
// nothing: they are taken at the tick the wait ends on, each at the time the line rate gives it
// up to then, so that RBR holds the last, the overrun is marked, and none is seen twice. Bytes
// that come after that tick are read before the program's first look at LSR.
TEST_F(LinuxMachineTest, BytesArrivingInTheDialWaitAreDrainedWithLineRateTimes) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    auto tty = std::make_unique<TtyLine>(ptsname(master));
    TtyLine* line = tty.get();
    auto watch = std::make_unique<ArrivalWatch>(std::move(tty));
    ArrivalWatch* watched = watch.get();
    machine.attach_com(0, std::move(watch));
    const uint16_t base = COM_BASE[0];
    machine.idle_until(machine.day.next_tick(machine.now()));   // a tick's whole length ahead
    for (auto [offset, value] : {std::pair<int, uint8_t>{UART_LCR, LCR_DLAB}, {UART_DLL, 12}, {UART_DLM, 0},
                                 {UART_LCR, 0x03}})
        machine.port_out(static_cast<uint16_t>(base + offset), value);   // 9600 8N1: the device is open
    machine.port_in(static_cast<uint16_t>(base + UART_MSR));   // the device's first read finds it empty
    const Nanos ct = character_time(LineSettings{12, 0x03});
    Nanos emptied = machine.now();
    const std::string sent = "CONNECT 9600";
    ASSERT_EQ(write(master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    struct pollfd ready{line->poll_descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    Nanos tick = machine.day.next_tick(machine.now());
    uint16_t seen = machine.tick_word();
    for (int ticks = 0; ticks < 2;) {   // as the carrier wait polls
        machine.port_in(static_cast<uint16_t>(base + UART_MSR));
        uint16_t now = machine.tick_word();
        if (now != seen) ++ticks, seen = now;
    }
    ASSERT_EQ(watched->arrivals.size(), sent.size());
    EXPECT_GE(watched->taken_at.front(), tick) << "a byte woke the wait before its tick";
    Nanos drained = watched->taken_at.back();
    for (size_t i = 0; i < sent.size(); ++i) {
        Nanos at_line_rate = drained - static_cast<Nanos>(sent.size() - 1 - i) * ct;
        EXPECT_EQ(watched->arrivals[i], at_line_rate) << i;
        EXPECT_GT(watched->arrivals[i], emptied) << i;
    }
    EXPECT_EQ(machine.port_in(static_cast<uint16_t>(base + UART_LSR)) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
    EXPECT_EQ(machine.port_in(static_cast<uint16_t>(base + UART_RBR)), '0');
    EXPECT_EQ(machine.port_in(static_cast<uint16_t>(base + UART_LSR)) & (LSR_DR | LSR_OE), 0);

    // More after the drain that ended its last wait: the first look at LSR reads them first.
    for (int i = 0; i < 4; ++i) {   // until it has not looked at LSR for longer than RECEIVER_WATCH
        machine.port_in(static_cast<uint16_t>(base + UART_MSR));
        machine.idle_until(machine.day.next_tick(machine.now()));
    }
    machine.port_out(static_cast<uint16_t>(base + UART_SCR), 0);   // the drain: nothing there yet
    ASSERT_EQ(write(master, "K", 1), 1);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    EXPECT_EQ(machine.port_in(static_cast<uint16_t>(base + UART_LSR)) & (LSR_DR | LSR_OE), LSR_DR);
    EXPECT_EQ(machine.port_in(static_cast<uint16_t>(base + UART_RBR)), 'K');
    close(master);
}

// A key wait has no tick to drain a line on: the first byte nobody reads wakes it, and the line
// then waits for the next tick, bytes or not, so that a stream of them costs a wake a tick.
TEST_F(LinuxMachineTest, BytesArrivingInAKeyWaitWakeItOnceATick) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    devices.key_fd = keys_[0];
    LinuxMachine machine(false, devices);
    auto tty = std::make_unique<TtyLine>(ptsname(master));
    TtyLine* line = tty.get();
    machine.attach_com(0, std::move(tty));
    machine.port_out(static_cast<uint16_t>(COM_BASE[0] + UART_LCR), 0x03);   // the device is open
    struct pollfd ready{line->poll_descriptor(), POLLIN, 0};
    ASSERT_EQ(write(master, "A", 1), 1);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    machine.idle_until(NEVER);   // as wait_for_key sleeps: woken by the byte
    Nanos tick = machine.day.next_tick(machine.now());
    machine.port_out(static_cast<uint16_t>(COM_BASE[0] + UART_SCR), 0);   // the program runs: A is taken
    ASSERT_EQ(write(master, "B", 1), 1);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    machine.idle_until(NEVER);
    EXPECT_GE(machine.now(), tick) << "the second byte woke the key wait again within its tick";
    close(master);
}

// A line that tells, as it closes, whether the run ended as a stop signal ends it: then the
// tty and RFC 2217 lines drop DTR.
struct ClosingLine : NullLine {
    ~ClosingLine() override { std::fprintf(stderr, "closed with stop signal %d\n", signal_stop_requested()); }
};

// The terminal gone without a SIGHUP (EOF or EIO on its input): the run ends as on SIGHUP, the
// lines told so before they close.
TEST_F(LinuxMachineTest, ALostTerminalEndsTheRunAsSighupDoes) {
    const std::string style = testing::FLAGS_gtest_death_test_style;
    testing::FLAGS_gtest_death_test_style = "threadsafe";   // earlier tests may have left threads
    auto lost_terminal = [this]() {
        close(keys_[1]);
        PosixFiles files;
        LinuxDevices devices;
        devices.key_fd = keys_[0];
        devices.files = &files;
        LinuxMachine machine(false, devices);
        machine.attach_com(0, std::make_unique<ClosingLine>());
        machine.console_wait();
    };
    EXPECT_EXIT(lost_terminal(), testing::KilledBySignal(SIGHUP), "closed with stop signal 1");
    testing::FLAGS_gtest_death_test_style = style;
}
}  // namespace
