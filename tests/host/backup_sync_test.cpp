// The backup's copy is made durable before it takes the backup's name: after its last write an
// fsync (its data and its inode), then the rename, then an fsync of the folder that holds the
// name. Seen from outside: this binary's own fsync, fdatasync, writes and rename pass every call
// on to the C library and, while a test records, note which file each touched, SQLite's included.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/postgres_rows.h"
#include "host/test_caller.h"

namespace {
enum class Op { write, fdatasync, fsync, rename };
struct Event {
    Op op;
    dev_t dev;
    ino_t ino;
};

std::atomic<bool> recording{false};
std::mutex events_lock;
std::vector<Event> events;

void note(Op op, const struct stat& st) {
    std::lock_guard<std::mutex> hold(events_lock);
    events.push_back({op, st.st_dev, st.st_ino});
}

void note_fd(Op op, int fd) {
    struct stat st{};
    if (recording && fstat(fd, &st) == 0) note(op, st);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
ssize_t write(int fd, const void* buffer, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    note_fd(Op::write, fd);
    return next(fd, buffer, size);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t at) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    note_fd(Op::write, fd);
    return next(fd, buffer, size, at);
}
ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t at) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    note_fd(Op::write, fd);
    return next(fd, buffer, size, at);
}
int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    note_fd(Op::fdatasync, fd);
    return next(fd);
}
int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    note_fd(Op::fsync, fd);
    return next(fd);
}
int rename(const char* from, const char* to) noexcept {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    struct stat st{};
    if (recording && stat(from, &st) == 0) note(Op::rename, st);
    return next(from, to);
}
}

namespace {
bool is(const Event& e, Op op, const struct stat& st) {
    return e.op == op && e.dev == st.st_dev && e.ino == st.st_ino;
}

TEST(SqliteBackup, TheCopyIsSyncedAfterItsLastWriteBeforeItsRenameAndTheFolderAfter) {
    TempDir dir;
    std::string path = dir.path + "/claims.db", copy = dir.path + "/copy.db";
    std::string error;
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->write({call_row(1)}, {claim_row(1, 1, "ONE"), claim_row(1, 2, "TWO")}, error)) << error;

    events.clear();
    recording = true;
    bool copied = backup_sqlite_store(path, copy, error);
    recording = false;
    ASSERT_TRUE(copied) << error;
    struct stat file{}, folder{};
    ASSERT_EQ(stat(copy.c_str(), &file), 0);
    ASSERT_EQ(stat(dir.path.c_str(), &folder), 0);

    size_t renamed = events.size(), last_write = 0, synced = 0, folder_synced = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (is(e, Op::rename, file) && renamed == events.size()) renamed = i;
        if (i < renamed && is(e, Op::write, file)) last_write = i;
        if (i < renamed && is(e, Op::fsync, file)) synced = i;
        if (i > renamed && is(e, Op::fsync, folder)) folder_synced = i;
    }
    ASSERT_LT(renamed, events.size()) << "the copy never renamed into place";
    ASSERT_GT(last_write, 0u) << "no write to the copy seen: the recorder sees nothing";
    EXPECT_GT(synced, last_write) << "the copy not fsynced after its last write, before its rename";
    EXPECT_GT(folder_synced, renamed) << "the folder not synced after the rename: the new name may be lost";
}
}  // namespace
