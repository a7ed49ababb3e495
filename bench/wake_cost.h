// bench/wake_cost.h — what one wake-up costs this machine's kernel and scheduler with nothing of
// ours around it: a thread that sleeps in ppoll() and wakes, many times over. A longer sleep
// costs more to wake from (colder caches, deeper idle), so it is measured at the run's period.
// A run's wakes times this is the least CPU any program with the same wakes could use here, the
// floor beside which its CPU figure is read.
#pragma once
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

namespace bench {
struct Usage { double cpu; long wakes; };

inline Usage usage_now() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return Usage{seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

// CPU seconds of one bare wake-up: an empty pipe polled `wakes` times with a timeout of `period_ns`.
inline double bare_wake_cpu(long period_ns, int wakes) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    struct pollfd watched{fds[0], POLLIN, 0};
    struct timespec timeout{period_ns / 1000000000, period_ns % 1000000000};
    Usage before = usage_now();
    for (int i = 0; i < wakes; ++i) ppoll(&watched, 1, &timeout, nullptr);
    Usage after = usage_now();
    close(fds[0]);
    close(fds[1]);
    return (after.cpu - before.cpu) / wakes;
}
}  // namespace bench
