// tests/host/full_disk.h — a disk that fills up: a SQLite VFS over the usual one whose writes fail
// with SQLITE_FULL once a budget of bytes is spent, and whose syncs can be made to fail too. It
// also counts what goes where: the bytes written to WALs, and those this thread wrote to a
// database's main file.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace full_disk {
// Passes SQLite's file calls through to the default VFS, and breaks writes and syncs on demand.
// SQLite calls open, which places the real file's object behind a File and hands out the methods
// table; later calls reach the real file through real(). Writes to files of every kind draw on one
// budget, shared by all threads, and reads, truncates and shared memory cost nothing. A test calls
// install() first, then lowers budget or sets sync_fails.
inline std::atomic<long long> budget{1LL << 40};   // bytes the disk still takes
inline std::atomic<bool> sync_fails{false};
inline std::atomic<int> refused{0};                // writes refused so far
inline std::atomic<long long> wal_bytes{0};
// Per thread, so a test can tell the bytes its own thread wrote to the main file from those
// another thread wrote.
inline thread_local long long main_bytes_here = 0;

// SQLite sees only base, so it must stay the first member for the casts between sqlite3_file and
// File to hold. The real file's object lies directly after this struct, in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    int kind;   // SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL, ...
};

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read(sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), b, n, at); }
inline int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
    // fetch_sub returns the budget before the subtraction, and a refused write is charged too.
    // With 100 left, a write of 60 passes and leaves 40; a second 60 finds 40, is refused and
    // leaves -20. From then on even a one-byte write is refused, until budget is set again.
    if (budget.fetch_sub(n) < n) {
        ++refused;
        return SQLITE_FULL;
    }
    int kind = reinterpret_cast<File*>(f)->kind;
    if (kind == SQLITE_OPEN_WAL) wal_bytes += n;
    if (kind == SQLITE_OPEN_MAIN_DB) main_bytes_here += n;
    return real(f)->pMethods->xWrite(real(f), b, n, at);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
inline int sync(sqlite3_file* f, int flags) {
    // Fails before the real sync is called; data written earlier has already gone to the real
    // file.
    if (sync_fails) return SQLITE_IOERR_FSYNC;
    return real(f)->pMethods->xSync(real(f), flags);
}
inline int size(sqlite3_file* f, sqlite3_int64* out) { return real(f)->pMethods->xFileSize(real(f), out); }
inline int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
inline int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); }
inline void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int shm_unmap(sqlite3_file* f, int drop) { return real(f)->pMethods->xShmUnmap(real(f), drop); }

// Version 2 of the table is what offers the shared-memory calls that WAL mode uses. The two null
// entries belong to version 3, memory-mapped reads, which SQLite does not call at this version.
inline const sqlite3_io_methods methods = {2, close, read, write, truncate, sync, size, lock, unlock, reserved,
                                           control, sector, device, shm_map, shm_lock, shm_barrier, shm_unmap,
                                           nullptr, nullptr};

inline sqlite3_vfs* below() { return sqlite3_vfs_find(nullptr); }

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = reinterpret_cast<File*>(f);
    // Relies on install() having asked for room for both objects in szOsFile.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null
    // until the real open succeeds.
    file->base.pMethods = nullptr;
    // Keeps just the file type bits that are listed; a file of another type gets kind 0 and is
    // counted in neither byte total.
    file->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_TEMP_DB);
    int rc = below()->xOpen(below(), name, file->real, flags, out_flags);
    if (rc == SQLITE_OK) file->base.pMethods = &methods;
    return rc;
}

inline int remove(sqlite3_vfs*, const char* name, int sync_dir) { return below()->xDelete(below(), name, sync_dir); }
inline int access(sqlite3_vfs*, const char* name, int flags, int* out) { return below()->xAccess(below(), name, flags, out); }
inline int full_name(sqlite3_vfs*, const char* name, int n, char* out) { return below()->xFullPathname(below(), name, n, out); }
inline int random(sqlite3_vfs*, int n, char* out) { return below()->xRandomness(below(), n, out); }
inline int sleep(sqlite3_vfs*, int us) { return below()->xSleep(below(), us); }
inline int now(sqlite3_vfs*, double* out) { return below()->xCurrentTime(below(), out); }

constexpr const char* NAME = "full-disk";

// Registers the VFS once; open a store with StoreOptions::vfs = full_disk::NAME.
inline void install() {
    // Static because SQLite keeps the pointer it is given at registration.
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs v{};
        v.iVersion = 1;
        v.szOsFile = static_cast<int>(sizeof(File)) + below()->szOsFile;
        v.mxPathname = below()->mxPathname;
        v.zName = NAME;
        v.xOpen = open;
        v.xDelete = remove;
        v.xAccess = access;
        v.xFullPathname = full_name;
        v.xDlOpen = nullptr;
        v.xRandomness = random;
        v.xSleep = sleep;
        v.xCurrentTime = now;
        return v;
    }();
    // The 0 keeps this VFS from becoming the default. Otherwise below() would find this one and
    // each call would forward to itself without end.
    static bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    (void)registered;
    // Runs on each call, unlike the registration, so a test starts with room and working syncs.
    // The counters refused, wal_bytes and main_bytes_here are not reset: compare them with a value
    // read beforehand.
    budget = 1LL << 40;
    sync_fails = false;
}
}  // namespace full_disk
