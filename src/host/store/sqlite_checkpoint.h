// src/host/store/sqlite_checkpoint.h — the WAL copied back into the SQLite file by a connection
// and a thread of its own, so that no commit (and no ACK behind it) waits for a checkpoint.
// Private to the room.
#pragma once
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The WAL is checkpointed once it holds this many pages (4 MiB of 4 KiB pages) ...
constexpr int CHECKPOINT_AFTER_PAGES = 1000;
// ... and, reset after a checkpoint, cut back to this size (bytes) rather than left at its peak.
constexpr long long WAL_SIZE_LIMIT_BYTES = 16LL << 20;

class WalCheckpointer {
public:
    WalCheckpointer() = default;
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;
    ~WalCheckpointer();
    // Takes the checkpoints off `writer`'s commits: its WAL hook now only wakes this thread.
    bool start(sqlite3* writer, const std::string& path, const char* vfs, std::string& error);

private:
    static int grew(void* self, sqlite3*, const char*, int pages);
    void run();

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    int pages_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
