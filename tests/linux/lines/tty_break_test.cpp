// tests/linux/lines/tty_break_test.cpp — the order of the kernel calls around a break, seen through
// write, tcdrain and ioctl wrapped in this test binary (a pseudo-terminal drains at once and
// ignores a break, so only the order can show that the bytes before it leave whole).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "platform/linux/lines/tty_line.h"

namespace {
int watched_fd = -1;   // the line's descriptor, once the test knows it
std::string calls;     // one letter a call on it: w write, d tcdrain, B break on, b break off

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
}  // namespace
