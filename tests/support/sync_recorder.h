// tests/support/sync_recorder.h — what is written and synced, and in which order, as the disk
// sees it: this binary's own write, pwrite, fsync, fdatasync and rename pass every call on to the
// C library and, while a test records, note which file (device and inode) each touched, the
// libraries' calls included. Include it in one file of a test binary: it defines those calls.
#pragma once
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace sync_recorder {
enum class Op { write, fdatasync, fsync, rename };
struct Event {
    Op op;
    dev_t dev;
    ino_t ino;
};

inline std::atomic<bool> recording{false};
inline std::mutex events_lock;
inline std::vector<Event> recorded;

inline void note(Op op, const struct stat& st) {
    std::lock_guard<std::mutex> hold(events_lock);
    recorded.push_back({op, st.st_dev, st.st_ino});
}

inline void note_fd(Op op, int fd) {
    struct stat st{};
    if (recording && fstat(fd, &st) == 0) note(op, st);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether an event is of that kind on that file.
inline bool is(const Event& e, Op op, const struct stat& st) {
    return e.op == op && e.dev == st.st_dev && e.ino == st.st_ino;
}

// Where the first event of that kind on that file is, at or after `from`; events.size() if none.
inline size_t find(const std::vector<Event>& events, Op op, const struct stat& st, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i)
        if (is(events[i], op, st)) return i;
    return events.size();
}

// Whether the file was written before `before`, and its last write there is followed, still
// before `before`, by an fsync of it (or an fdatasync, where that will do).
inline bool synced_after_last_write(const std::vector<Event>& events, const struct stat& st, size_t before,
                                    bool fdatasync_will_do) {
    size_t last_write = before;
    bool synced = false;
    for (size_t i = 0; i < before && i < events.size(); ++i) {
        if (is(events[i], Op::write, st)) last_write = i, synced = false;
        if (last_write < before && (is(events[i], Op::fsync, st) || (fdatasync_will_do && is(events[i], Op::fdatasync, st))))
            synced = true;
    }
    return synced;
}

// The events of one stretch of a test.
template <typename F>
std::vector<Event> record(F&& what) {
    {
        std::lock_guard<std::mutex> hold(events_lock);
        recorded.clear();
    }
    recording = true;
    what();
    recording = false;
    std::lock_guard<std::mutex> hold(events_lock);
    return recorded;
}
}  // namespace sync_recorder

extern "C" {
ssize_t write(int fd, const void* buffer, size_t size) {
    static auto next = sync_recorder::real<ssize_t (*)(int, const void*, size_t)>("write");
    sync_recorder::note_fd(sync_recorder::Op::write, fd);
    return next(fd, buffer, size);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t at) {
    static auto next = sync_recorder::real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    sync_recorder::note_fd(sync_recorder::Op::write, fd);
    return next(fd, buffer, size, at);
}
ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t at) {
    static auto next = sync_recorder::real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    sync_recorder::note_fd(sync_recorder::Op::write, fd);
    return next(fd, buffer, size, at);
}
int fdatasync(int fd) {
    static auto next = sync_recorder::real<int (*)(int)>("fdatasync");
    sync_recorder::note_fd(sync_recorder::Op::fdatasync, fd);
    return next(fd);
}
int fsync(int fd) {
    static auto next = sync_recorder::real<int (*)(int)>("fsync");
    sync_recorder::note_fd(sync_recorder::Op::fsync, fd);
    return next(fd);
}
int rename(const char* from, const char* to) noexcept {
    static auto next = sync_recorder::real<int (*)(const char*, const char*)>("rename");
    struct stat st{};
    if (sync_recorder::recording && stat(from, &st) == 0) sync_recorder::note(sync_recorder::Op::rename, st);
    return next(from, to);
}
}

