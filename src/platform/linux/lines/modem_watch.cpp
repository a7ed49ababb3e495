// src/platform/linux/lines/modem_watch.cpp — TIOCMIWAIT on a thread of its own, ended by a signal.
#include "platform/linux/lines/modem_watch.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace {
constexpr int WATCHED_LINES = TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;

// The signal that interrupts the wait in the driver at the end; its handler does nothing, and
// without SA_RESTART the ioctl returns with EINTR.
int interrupt_signal() { return SIGRTMIN + 1; }

void on_interrupt(int) {}

void install_interrupt() {
    static bool installed = false;
    if (installed) return;
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(interrupt_signal(), &action, nullptr);
    installed = true;
}
}  // namespace

int ModemWatch::wait_for_driver(int fd) { return ioctl(fd, TIOCMIWAIT, WATCHED_LINES); }

ModemWatch::ModemWatch(int fd, WaitFunction wait) : fd_(fd), wait_(wait) {
    install_interrupt();
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) return;
    working_ = true;
    started_ = pthread_create(&thread_, nullptr, run, this) == 0;
    if (!started_) working_ = false;
}

// A signal that comes before the thread is inside the wait is lost: it is sent again until the
// thread has gone.
ModemWatch::~ModemWatch() {
    stopping_ = true;
    if (started_) {
        const struct timespec pause{0, 1000000};
        while (!done_) {
            pthread_kill(thread_, interrupt_signal());
            nanosleep(&pause, nullptr);
        }
        pthread_join(thread_, nullptr);
    }
    if (event_fd_ >= 0) close(event_fd_);
}

void* ModemWatch::run(void* self) {
    static_cast<ModemWatch*>(self)->watch();
    return nullptr;
}

void ModemWatch::watch() {
    // Only the interrupt reaches this thread; the process's other signals go to the machine's.
    sigset_t others;
    sigfillset(&others);
    sigdelset(&others, interrupt_signal());
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    while (!stopping_) {
        if (wait_(fd_) == 0) {
            wake_machine();
            continue;
        }
        if (errno == EINTR) continue;
        // The driver cannot wait (ENOTTY, EINVAL), or the device has gone: the machine looks at
        // the lines itself from now on.
        working_ = false;
        wake_machine();
        break;
    }
    done_ = true;
}

void ModemWatch::wake_machine() {
    uint64_t one = 1;
    ssize_t ignored = write(event_fd_, &one, sizeof one);
    (void)ignored;
}
