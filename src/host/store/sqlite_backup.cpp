// src/host/store/sqlite_backup.cpp — the online copy of a live store: SQLite's backup API reads
// a consistent snapshot while the receiver goes on committing (WAL readers block no writer).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/store/store.h"

namespace {
constexpr int BUSY_WAIT_MS = 5000;

// Closes its handle even after a failed open, because SQLite usually hands one out then too, and
// message() reads the error from it. A null handle means there was no memory for one.
class Db {
public:
    ~Db() { sqlite3_close_v2(db_); }
    bool open(const std::string& path, int flags) { return sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) == SQLITE_OK; }
    sqlite3* get() const { return db_; }
    std::string message() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

private:
    sqlite3* db_ = nullptr;
};

bool copy(const std::string& from, const std::string& to, std::string& error) {
    Db source, target;
    if (!source.open(from, SQLITE_OPEN_READONLY)) {
        error = from + ": " + source.message();
        return false;
    }
    sqlite3_busy_timeout(source.get(), BUSY_WAIT_MS);
    // Without SQLITE_OPEN_CREATE the target must already exist, so the copy goes into the file the
    // caller made with mode 0600.
    if (!target.open(to, SQLITE_OPEN_READWRITE)) {
        error = to + ": " + target.message();
        return false;
    }
    // SQLite records a failure to start the backup in the target's handle, not the source's.
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (!backup) {
        error = "backup: " + target.message();
        return false;
    }
    // -1 copies all pages in a single step. Only SQLITE_DONE means a full copy, and finish must
    // run either way to release the backup.
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error = from + ": " + sqlite3_errstr(rc);
        return false;
    }
    // One file that stands alone, fit for a read-only shelf: no -wal beside it.
    if (sqlite3_exec(target.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = to + ": " + target.message();
        return false;
    }
    sqlite3_stmt* check = nullptr;
    // A sound database gives the single row "ok"; otherwise the rows describe the damage.
    bool whole = sqlite3_prepare_v2(target.get(), "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
                 sqlite3_step(check) == SQLITE_ROW &&
                 std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
    sqlite3_finalize(check);
    if (!whole) error = to + ": the copy fails its integrity check";
    return whole;
}

bool sync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    // close comes first in the test so that the descriptor is released even when fsync failed.
    return ::close(fd) == 0 && ok;
}

// "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x".
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

bool backup_sqlite_store(const std::string& from, const std::string& to, std::string& error) {
    if (access(from.c_str(), R_OK) != 0) {
        error = from + ": " + std::strerror(errno);
        return false;
    }
    // Made beside `to` and renamed over it once whole, so that a failed copy never leaves a
    // file that looks like a backup.
    std::string partial = to + ".partial-" + std::to_string(getpid());
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = to + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    bool ok = copy(from, partial, error);
    if (ok && !sync_path(partial, O_RDONLY)) {
        error = partial + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && rename(partial.c_str(), to.c_str()) != 0) {
        error = to + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        unlink(partial.c_str());
        unlink((partial + "-journal").c_str());
        // The operator asked for `to`; the scratch name beside it is ours, and gone.
        for (size_t at; (at = error.find(partial)) != std::string::npos;) error.replace(at, partial.size(), to);
        return false;
    }
    sync_path(folder_of(to), O_RDONLY | O_DIRECTORY);
    return true;
}
