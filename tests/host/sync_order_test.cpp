// What the store and its backup sync, and when, as the disk sees it: a store's write returns only
// once its log is synced after its last write (an ACK is a promise); the backup's copy is fsynced
// after its last write, then renamed into place, then its folder synced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/postgres_rows.h"
#include "host/test_caller.h"
#include "support/sync_recorder.h"

namespace {
using sync_recorder::Event;
using sync_recorder::Op;

struct stat stat_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(SqliteStore, AWriteReturnsOnlyOnceItsLogIsSyncedAfterItsLastWrite) {
    TempDir dir;
    std::string path = dir.path + "/claims.db";
    std::string error;
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    for (int call = 1; call <= 2; ++call) {   // the first write, and one onto a log already there
        SCOPED_TRACE(call);
        bool written = false;
        std::vector<Event> events = sync_recorder::record([&] {
            written = store->write({call_row(call)}, {claim_row(call, 1, "ONE"), claim_row(call, 2, "TWO")}, error);
        });
        ASSERT_TRUE(written) << error;
        struct stat log = stat_of(path + "-wal");
        ASSERT_LT(sync_recorder::find(events, Op::write, log), events.size()) << "no write to the log seen";
        EXPECT_TRUE(sync_recorder::synced_after_last_write(events, log, events.size(), true))
            << "the write returned before its log was synced";
    }
}

TEST(SqliteBackup, TheCopyIsSyncedAfterItsLastWriteBeforeItsRenameAndTheFolderAfter) {
    TempDir dir;
    std::string path = dir.path + "/claims.db", copy = dir.path + "/copy.db";
    std::string error;
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->write({call_row(1)}, {claim_row(1, 1, "ONE"), claim_row(1, 2, "TWO")}, error)) << error;

    bool copied = false;
    std::vector<Event> events = sync_recorder::record([&] { copied = backup_sqlite_store(path, copy, error); });
    ASSERT_TRUE(copied) << error;
    struct stat file = stat_of(copy), folder = stat_of(dir.path);
    size_t renamed = sync_recorder::find(events, Op::rename, file);
    ASSERT_LT(renamed, events.size()) << "the copy never renamed into place";
    ASSERT_LT(sync_recorder::find(events, Op::write, file), renamed) << "no write to the copy seen";
    // fsync, not fdatasync: the copy's inode (its size, its mode) is part of what must last.
    EXPECT_TRUE(sync_recorder::synced_after_last_write(events, file, renamed, false))
        << "the copy not fsynced after its last write, before its rename";
    EXPECT_LT(sync_recorder::find(events, Op::fsync, folder, renamed), events.size())
        << "the folder not synced after the rename: the new name may be lost";
}
}  // namespace
