// tests/linux/terminal/stuck_terminal_test.cpp — a run whose terminal takes no output (a pseudo-
// terminal nobody reads) still ends on SIGTERM, even in the middle of a drawing: the real machine,
// its display thread and the terminal's restore, in a child whose standard input, output and
// error are that terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/files/posix_files.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/terminal/terminal.h"

namespace {
// Only a hang takes this long: the end itself is meant to take well under a second.
constexpr int HANG_MS = 10000;
constexpr int LOOK_MS = 20;

// What the launcher writes on stderr at the end, which is the stuck terminal too.
void summary(void*) { std::fprintf(stderr, "zantcomm: the run's summary line, as a run ends\n"); }

// Until the terminal takes not one byte more, and its output stopped as well: the kernel may
// make room later as it moves what was written towards the reader that never comes.
void fill(const char* terminal) {
    int fd = open(terminal, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    char block[4096];
    for (char& c : block) c = 'x';
    for (size_t size = sizeof block; fd >= 0 && size > 0; size /= 2)
        while (write(fd, block, size) > 0) {
        }
    if (fd >= 0) close(fd);
    tcflow(STDOUT_FILENO, TCOOFF);
}

// The child: a run drawing on `terminal`, told to its parent through `ready` once the terminal
// is full; a SIGTERM should end it by that signal.
[[noreturn]] void run_on(const char* terminal, int ready) {
    setsid();
    int fd = open(terminal, O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(2);
    for (int std_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, std_fd);
    setenv("TERM", "xterm", 1);
    TerminalFacts facts;
    std::string error;
    if (!terminal_check(&facts, &error)) _exit(3);
    PosixFiles files;
    Display display(terminal_output_descriptor(), DisplayOptions{});
    LinuxDevices devices;
    devices.display = &display;
    devices.key_fd = STDIN_FILENO;
    devices.wake_fd = signals_install();
    devices.files = &files;
    LinuxMachine machine(false, devices);
    machine.on_terminate(summary, nullptr);
    if (!terminal_enter(&error)) _exit(4);
    machine.display_resized(SCREEN_COLUMNS, SCREEN_ROWS);
    fill(terminal);
    char one = 1;
    if (write(ready, &one, 1) != 1) _exit(5);
    for (uint16_t cell = 0x1F00;; ++cell) {   // the picture changes as a run's does
        machine.video_store(COLOUR_SEGMENT, 0, cell);
        machine.pause_ms(10);
    }
}

// Whether a thread of the run other than its first waits in poll(): the display thread, held
// in a drawing that the terminal does not take. False where /proc does not say.
bool drawing_in_progress(pid_t child) {
    std::string tasks = "/proc/" + std::to_string(child) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        if (task.path().filename() == std::to_string(child)) continue;
        long call = -1;
        std::ifstream(task.path() / "syscall") >> call;
#ifdef SYS_poll
        if (call == SYS_poll) return true;
#endif
        if (call == SYS_ppoll) return true;
    }
    return false;
}

// SIGTERM once the terminal is full, and once a drawing is held in it: the stop must give the
// drawing up rather than wait for a reader that never comes.
TEST(StuckTerminal, SigtermEndsTheRunWhileTheTerminalTakesNothing) {
    for (bool mid_drawing : {false, true}) {
        SCOPED_TRACE(mid_drawing ? "a drawing in progress" : "the terminal just filled");
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string terminal = ptsname(master);
        struct winsize size{};
        size.ws_col = SCREEN_COLUMNS;
        size.ws_row = SCREEN_ROWS;
        ioctl(master, TIOCSWINSZ, &size);
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) run_on(terminal.c_str(), ready[1]);
        close(ready[1]);

        struct pollfd p{ready[0], POLLIN, 0};
        char one = 0;
        bool started = poll(&p, 1, HANG_MS) == 1 && read(ready[0], &one, 1) == 1;
        close(ready[0]);
        bool drawing = false;
        for (int waited = 0; started && mid_drawing && !drawing && waited < HANG_MS; waited += LOOK_MS) {
            drawing = drawing_in_progress(child);
            if (!drawing) poll(nullptr, 0, LOOK_MS);
        }
        int status = 0;
        pid_t ended = 0;
        if (started) {
            kill(child, SIGTERM);
            for (int waited = 0; ended == 0 && waited < HANG_MS; waited += LOOK_MS) {
                ended = waitpid(child, &status, WNOHANG);
                if (ended == 0) poll(nullptr, 0, LOOK_MS);
            }
        }
        if (ended == 0) {   // hung: never leave it behind
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        close(master);
        ASSERT_TRUE(started) << "the run did not start (status " << status << ")";
        if (mid_drawing) {
            EXPECT_TRUE(drawing) << "no drawing seen held in the terminal (/proc/PID/task/*/syscall)";
        }
        ASSERT_EQ(ended, child) << "SIGTERM did not end a run whose terminal takes nothing";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    }
}
}  // namespace
