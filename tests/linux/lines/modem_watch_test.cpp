// tests/linux/lines/modem_watch_test.cpp — the thread that waits for modem-line changes, over a fake
// driver wait: a pipe stands for the lines, one byte for each change.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/lines/modem_watch.h"

namespace {
// The fake driver: blocks until a byte comes, as TIOCMIWAIT blocks until a line changes; an
// end of file is a driver that cannot wait.
int wait_on_pipe(int fd) {
    char byte;
    ssize_t n = read(fd, &byte, 1);
    if (n == 1) return 0;
    if (n == 0) errno = ENOTTY;
    return -1;
}

bool readable_soon(int fd) {
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

TEST(ModemWatch, EachChangeWakesTheMachineAndTheEndInterruptsTheWait) {
    int lines[2];
    ASSERT_EQ(pipe(lines), 0);
    {
        ModemWatch watch(lines[0], wait_on_pipe);
        ASSERT_TRUE(watch.working());
        ASSERT_EQ(write(lines[1], "c", 1), 1);
        ASSERT_TRUE(readable_soon(watch.descriptor()));
        uint64_t count = 0;
        ASSERT_EQ(read(watch.descriptor(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(watch.working());
    }   // the thread is inside the wait here: its end must interrupt it, or this never returns
    close(lines[0]);
    close(lines[1]);
}

TEST(ModemWatch, ADriverThatCannotWaitLeavesTheLinesToPolling) {
    int lines[2];
    ASSERT_EQ(pipe(lines), 0);
    close(lines[1]);
    ModemWatch watch(lines[0], wait_on_pipe);
    ASSERT_TRUE(readable_soon(watch.descriptor())) << "the machine is told, so that it polls from then on";
    EXPECT_FALSE(watch.working());
    close(lines[0]);
}
}  // namespace
