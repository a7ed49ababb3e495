// src/platform/linux/lines/modem_watch.h — a thread that sleeps in the driver until a serial device's
// modem lines (DCD, DSR, CTS) change, and then wakes the machine through an eventfd: a modem's
// signals reach no descriptor that poll() could watch. A driver that cannot wait so is polled
// by the machine instead, as before.
#pragma once
#include <pthread.h>

#include <atomic>

class ModemWatch {
public:
    // Blocks until the lines change: 0, or -1 with errno. The driver's TIOCMIWAIT by default.
    using WaitFunction = int (*)(int fd);
    static int wait_for_driver(int fd);

    explicit ModemWatch(int fd, WaitFunction wait = wait_for_driver);
    ~ModemWatch();
    ModemWatch(const ModemWatch&) = delete;
    ModemWatch& operator=(const ModemWatch&) = delete;

    // Readable after a change (an eventfd: the reader takes its eight bytes); -1 without a thread.
    int descriptor() const { return event_fd_; }
    // False once the driver has said it cannot wait for the lines, or the thread could not start.
    bool working() const { return working_; }

private:
    static void* run(void* self);
    void watch();
    void wake_machine();

    int fd_;
    WaitFunction wait_;
    int event_fd_ = -1;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<bool> working_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
};
