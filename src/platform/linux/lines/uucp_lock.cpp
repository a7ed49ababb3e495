// src/platform/linux/lines/uucp_lock.cpp — create LCK..NAME exclusively, recognise a stale one.
#include "platform/linux/lines/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

const char* const UUCP_LOCK_DIRS[] = {"/run/lock", "/var/lock"};
const int UUCP_LOCK_DIR_COUNT = 2;

namespace {
constexpr int LOCK_TRIES = 2;    // once, and once more after removing a stale lock
constexpr mode_t LOCK_MODE = 0644;

const std::string DEV = "/dev/";

// Never blocks and never follows: the lock folder is writable by everyone, and a FIFO or a link
// planted there must not hold the program or send it elsewhere. -1: not a lock to trust.
int read_owner(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    char text[32] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    return std::atoi(text);   // the usual ten-column ASCII pid; a binary pid reads as garbage: stale
}

bool owner_runs(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool write_own(int fd) {
    char text[16];
    int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    return write(fd, text, static_cast<size_t>(length)) == length;
}
}  // namespace

std::string uucp_lock_name(const std::string& device) {
    char* real = realpath(device.c_str(), nullptr);
    std::string resolved = real != nullptr ? real : device;
    std::free(real);
    if (resolved.compare(0, DEV.size(), DEV) == 0) {
        std::string name = resolved.substr(DEV.size());
        for (char& c : name)
            if (c == '/') c = '_';
        return name;
    }
    size_t slash = resolved.rfind('/');
    return slash == std::string::npos ? resolved : resolved.substr(slash + 1);
}

LockResult uucp_lock_take(const char* const* dirs, int dir_count, const std::string& device,
                          std::string* lock_path, int* owner_pid) {
    const char* dir = nullptr;
    for (int i = 0; i < dir_count && dir == nullptr; ++i)
        if (access(dirs[i], W_OK) == 0) dir = dirs[i];
    if (dir == nullptr) return LockResult::unavailable;
    std::string path = std::string(dir) + "/LCK.." + uucp_lock_name(device);
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, LOCK_MODE);
        if (fd >= 0) {
            bool written = write_own(fd);
            close(fd);
            if (!written) {
                unlink(path.c_str());
                return LockResult::unavailable;
            }
            *lock_path = path;
            return LockResult::taken;
        }
        if (errno != EEXIST) return LockResult::unavailable;
        int owner = read_owner(path);
        if (owner < 0) {
            *lock_path = path;
            return LockResult::untrusted;
        }
        if (owner_runs(owner)) {
            *owner_pid = owner;
            return LockResult::in_use;
        }
        unlink(path.c_str());
    }
    return LockResult::unavailable;
}
