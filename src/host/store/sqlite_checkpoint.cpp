// src/host/store/sqlite_checkpoint.cpp — the checkpoint thread.
#include "host/store/sqlite_checkpoint.h"

#include <pthread.h>

WalCheckpointer::~WalCheckpointer() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    sqlite3_close_v2(db_);
}

bool WalCheckpointer::start(sqlite3* writer, const std::string& path, const char* vfs, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs) != SQLITE_OK) {
        error = std::string("cannot open the checkpoint's connection: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // Replaces SQLite's own hook, which would checkpoint inside the commit that passed the mark.
    sqlite3_wal_hook(writer, grew, this);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "checkpoint");
        run();
    });
    return true;
}

// On the commit thread, after each commit: no I/O here.
int WalCheckpointer::grew(void* self, sqlite3*, const char*, int pages) {
    auto* c = static_cast<WalCheckpointer*>(self);
    {
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->pages_ = pages;
    }
    if (pages >= CHECKPOINT_AFTER_PAGES) c->wake_.notify_one();
    return SQLITE_OK;
}

// PASSIVE: copies what no reader still needs and never holds up a writer. Once a checkpoint has
// copied the whole WAL, the next commit writes it again from its start, so the WAL stays near
// CHECKPOINT_AFTER_PAGES plus what is committed during one checkpoint; a reader that holds an
// old snapshot (a long export) keeps it growing until the read ends.
void WalCheckpointer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pages_ >= CHECKPOINT_AFTER_PAGES; });
        if (stopping_) return;
        pages_ = 0;
        lock.unlock();
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}
