// src/launcher/run_lock.cpp — flock() on the state directory's lock file.
#include "launcher/unattended/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "launcher/unattended/run_log.h"
#include "launcher/unattended/state_trust.h"
#include "trust/file_trust.h"

const char* const RUN_LOCK_FILE = "lock";

namespace {
constexpr size_t HOLDER_MOST = 200;

std::string holder_text(int fd) {
    char text[HOLDER_MOST + 1];
    ssize_t n = pread(fd, text, HOLDER_MOST, 0);
    if (n <= 0) return "a run that has not yet said who it is";
    text[n] = '\0';
    std::string holder(text);
    size_t end = holder.find('\n');
    return end == std::string::npos ? holder : holder.substr(0, end);
}
}  // namespace

int run_lock_take(const std::string& dir, int* fd, std::string* holder) {
    std::string path = dir + "/" + RUN_LOCK_FILE;
    int lock = open_state_file(path, O_RDWR | O_CREAT, holder);
    if (lock < 0) return lock == TRUST_REFUSED ? -2 : -1;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        bool held = errno == EWOULDBLOCK;
        *holder = held ? holder_text(lock) : path + ": " + std::strerror(errno);
        ::close(lock);
        return held ? 0 : -1;
    }
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char since[40];
    utc_text(now, since, sizeof since);
    std::string text = "pid " + std::to_string(getpid()) + ", since " + since + "\n";
    if (ftruncate(lock, 0) != 0 || pwrite(lock, text.data(), text.size(), 0) < 0) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    *fd = lock;
    return 1;
}

void run_lock_release(int fd) {
    if (fd < 0) return;
    if (ftruncate(fd, 0) != 0) {
        // Still let go: the next run reads a stale name, never a held lock.
    }
    ::close(fd);
}
