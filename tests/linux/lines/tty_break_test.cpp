// tests/linux/lines/tty_break_test.cpp — TtyLine through the kernel calls it makes, wrapped in this
// test binary: the order of write, tcdrain and ioctl around a break (a pseudo-terminal drains at
// once and ignores a break, so only the order can show that the bytes before it leave whole), and
// the modem-control ioctls on a device that has modem lines (a pseudo-terminal has none).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>

#include "platform/linux/lines/tty_line.h"

namespace {
int watched_fd = -1;   // the line's descriptor, once the test knows it
std::string calls;     // one letter a call on it: w write, d tcdrain, B break on, b break off

// A device given modem lines, known by its device number from before the line opens it: the
// lines' state as a serial driver would keep it.
std::atomic<dev_t> modem_device{0};
std::atomic<int> modem_lines{0};

bool is_modem_device(int fd) {
    struct stat st{};
    return modem_device != 0 && fstat(fd, &st) == 0 && st.st_rdev == modem_device;
}

// The modem-control calls answered as a driver with modem lines would; false: not one of them.
bool modem_control(int fd, unsigned long request, void* argument, int* result) {
    if ((request != TIOCMGET && request != TIOCMBIS && request != TIOCMBIC && request != TIOCMIWAIT) ||
        !is_modem_device(fd))
        return false;
    *result = 0;
    int* bits = static_cast<int*>(argument);
    if (request == TIOCMGET) *bits = modem_lines;
    if (request == TIOCMBIS) modem_lines |= *bits;
    if (request == TIOCMBIC) modem_lines &= ~*bits;
    if (request == TIOCMIWAIT) {   // this driver cannot wait: the machine reads the lines itself
        errno = EINVAL;
        *result = -1;
    }
    return true;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd == watched_fd) calls += 'w';
    return next(fd, data, count);
}

extern "C" int tcdrain(int fd) {
    static auto next = real<int (*)(int)>("tcdrain");
    if (fd == watched_fd) calls += 'd';
    return next(fd);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (fd == watched_fd && request == TIOCSBRK) calls += 'B';
    if (fd == watched_fd && request == TIOCCBRK) calls += 'b';
    int result = 0;
    if (modem_control(fd, request, argument, &result)) return result;
    return next(fd, request, argument);
}

namespace {
TEST(TtyLine, TheBytesBeforeABreakHaveLeftTheDeviceWhenItStarts) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    {
        TtyLine line(slave);
        ASSERT_TRUE(line.open_now());
        watched_fd = line.poll_descriptor();
        for (int i = 0; i < 3; ++i) line.transmit(0, '+');
        line.line_break(0, true);
        line.line_break(0, false);
        watched_fd = -1;
    }
    close(master);
    ASSERT_EQ(calls.substr(0, 3), "www");
    EXPECT_EQ(calls.substr(3), "dBb") << "drained after the last plus, then the break";
}

struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    int master = -1;
    std::string slave;
};

// Each line the modem raises reaches its own MSR bit through TIOCMGET, and DTR and RTS reach the
// device as the program sets them: a swapped bit would be a carrier never seen, or a hang-up.
TEST(TtyLine, ModemLinesThroughTheModemControlIoctls) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    struct stat st{};
    ASSERT_EQ(stat(pty.slave.c_str(), &st), 0);
    modem_lines = 0;
    modem_device = st.st_rdev;
    {
        TtyLine line(pty.slave);
        ASSERT_TRUE(line.open_now());
        EXPECT_EQ(modem_lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS) << "as Linux leaves them at open";
        struct Case { const char* name; int lines; uint8_t msr; };
        const Case cases[] = {
            {"nothing", 0, 0},
            {"the modem powered: DSR", TIOCM_DSR, MSR_DSR},
            {"and CTS", TIOCM_DSR | TIOCM_CTS, MSR_DSR | MSR_CTS},
            {"the carrier", TIOCM_DSR | TIOCM_CTS | TIOCM_CAR, MSR_DSR | MSR_CTS | MSR_DCD},
            {"a ring", TIOCM_RNG, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            modem_lines = (modem_lines & (TIOCM_DTR | TIOCM_RTS)) | c.lines;
            EXPECT_EQ(line.modem_status(0), c.msr);
        }
        struct Control { bool dtr, rts; int lines; };
        for (const Control& c : {Control{false, true, TIOCM_RTS}, Control{true, false, TIOCM_DTR},
                                 Control{false, false, 0}, Control{true, true, TIOCM_DTR | TIOCM_RTS}}) {
            SCOPED_TRACE(std::string("DTR ") + (c.dtr ? "on" : "off") + ", RTS " + (c.rts ? "on" : "off"));
            line.control(0, c.dtr, c.rts);
            EXPECT_EQ(modem_lines & (TIOCM_DTR | TIOCM_RTS), c.lines);
        }
    }
    modem_device = 0;
}
}  // namespace
