// src/host/store/sqlite_store.cpp — the embedded store: one SQLite file in WAL mode, every commit
// synced (synchronous=FULL), so that a transaction that returned is on disk before any ACK.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/store/backends.h"

namespace {
constexpr int BUSY_WAIT_MS = 5000;   // an operator's export meeting a commit waits, not fails

const char* const SCHEMA =
    "CREATE TABLE calls ("
    " id INTEGER PRIMARY KEY, listener TEXT NOT NULL, peer TEXT NOT NULL, tls_subject TEXT,"
    " started TEXT NOT NULL, ended TEXT, outcome TEXT NOT NULL, reason TEXT,"
    " frames INTEGER NOT NULL, acknowledged INTEGER NOT NULL, naks INTEGER NOT NULL,"
    " possible_resends INTEGER NOT NULL);"
    "CREATE TABLE claims ("
    " call INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL, lrc INTEGER NOT NULL,"
    " received TEXT NOT NULL, possible_resend INTEGER NOT NULL, PRIMARY KEY (call, sequence)"
    ") WITHOUT ROWID;";
// Version 1: the receiver and the caller of each call, and a claim's caller and earlier copy
// (the caller kept with the claim, so that a resubmission is looked for among that caller's
// equal claims only, however many calls come from one address). A file of version 0 (no version
// table) gets the columns; its claims match no resubmission.
const char* const SCHEMA_1 =
    "ALTER TABLE calls ADD COLUMN receiver TEXT;"
    "ALTER TABLE calls ADD COLUMN caller TEXT;"
    "ALTER TABLE claims ADD COLUMN resubmit_of_call INTEGER;"
    "ALTER TABLE claims ADD COLUMN resubmit_of_sequence INTEGER;"
    "ALTER TABLE claims ADD COLUMN caller TEXT;"
    "CREATE INDEX claims_by_caller ON claims (caller, data);"
    "CREATE INDEX calls_by_caller ON calls (caller);"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (1);";
// Version 2: a call's count of frames acknowledged but not all stored, and a claim's earlier copy
// in a call that completed (the carrier has it already) told from one in a call that did not.
const char* const SCHEMA_2 =
    "ALTER TABLE calls ADD COLUMN acknowledged_not_stored INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE claims ADD COLUMN already_received INTEGER NOT NULL DEFAULT 0;"
    "UPDATE schema_version SET version = 2;";

const char* const UPSERT_CALL =
    "INSERT INTO calls (id, listener, peer, tls_subject, started, ended, outcome, reason, frames,"
    " acknowledged, naks, possible_resends, receiver, caller)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
    " ON CONFLICT (id) DO UPDATE SET tls_subject = ?4, ended = ?6, outcome = ?7, reason = ?8, frames = ?9,"
    " acknowledged = ?10, naks = ?11, possible_resends = ?12, caller = ?14";
const char* const INSERT_CLAIM =
    "INSERT INTO claims (call, sequence, data, lrc, received, possible_resend, resubmit_of_call, resubmit_of_sequence,"
    " already_received, caller) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, (SELECT caller FROM calls WHERE id = ?1))";
// The earlier copy: an equal claim of the same caller in the latest other call within the
// window, not already matched by a claim of this call (a file may hold equal lines); and
// whether that call completed.
const char* const FIND_EARLIER =
    "SELECT k.call, k.sequence, c.outcome = 'complete' FROM claims k JOIN calls c ON c.id = k.call"
    " WHERE k.caller = (SELECT caller FROM calls WHERE id = ?3)"
    " AND k.data = ?1 AND k.received >= ?2 AND c.id <> ?3"
    " AND NOT EXISTS (SELECT 1 FROM claims m WHERE m.call = ?3 AND m.resubmit_of_call = k.call"
    "                 AND m.resubmit_of_sequence = k.sequence)"
    " ORDER BY c.started DESC, c.id DESC, k.sequence LIMIT 1";
const char* const SELECT_CALLS =
    "SELECT id, listener, peer, tls_subject, started, ended, outcome, reason, frames, acknowledged,"
    " naks, possible_resends, COALESCE(receiver, ''),"
    " (SELECT COUNT(*) FROM claims k WHERE k.call = calls.id AND k.resubmit_of_call IS NOT NULL AND NOT k.already_received),"
    " (SELECT COUNT(*) FROM claims k WHERE k.call = calls.id AND k.resubmit_of_call IS NOT NULL AND k.already_received),"
    " acknowledged_not_stored FROM calls WHERE started >= ?1 AND (?2 IS NULL OR outcome = ?2) ORDER BY id";
// A claim whose sequence is beyond the ACKs its call counted had none.
const char* const SELECT_CLAIMS =
    "SELECT call, sequence, data, lrc, received, possible_resend, COALESCE(resubmit_of_call, 0),"
    " COALESCE(resubmit_of_sequence, 0), sequence > (SELECT acknowledged FROM calls c WHERE c.id = claims.call),"
    " already_received, (SELECT acknowledged_not_stored FROM calls c WHERE c.id = claims.call)"
    " FROM claims WHERE ?1 = 0 OR call = ?1 ORDER BY call, sequence";
const char* const FIRST_READ = "SELECT COUNT(*) FROM sqlite_master";
// Every row written during a call has as many claims stored as ACKs sent (a row goes out with a
// NAK, when no frame is with the store): the claims beyond those ACKs are frames it had not seen.
// SET reads the columns as they were.
const char* const RECOUNT_ABANDONED =
    "UPDATE calls SET ended = ?1, outcome = 'cut off', reason = 'the receiver stopped',"
    " frames = frames + MAX(0, (SELECT COUNT(*) FROM claims WHERE call = calls.id) - acknowledged),"
    " acknowledged = MAX(acknowledged, (SELECT COUNT(*) FROM claims WHERE call = calls.id) - 1),"
    " possible_resends = (SELECT COUNT(*) FROM claims WHERE call = calls.id AND possible_resend != 0)"
    " WHERE outcome = 'open'";

Outcome outcome_of(const char* text) {
    for (Outcome o : {Outcome::complete, Outcome::cut_off, Outcome::refused})
        if (text && std::strcmp(text, outcome_name(o)) == 0) return o;
    return Outcome::open;
}

std::string column_text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(s_); }
    bool prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK; }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

class SqliteStore : public Store {
public:
    // close_v2 waits for the prepared statements, which are finalized after this body.
    ~SqliteStore() override {
        sqlite3_close_v2(db_);
        if (serving_fd_ >= 0) ::close(serving_fd_);
    }

    bool open(const StoreOptions& o, const std::string& path, std::string& error) {
        if (!o.create && access(path.c_str(), F_OK) != 0) {
            error = path + ": no store there (--store FILE)";
            return false;
        }
        if (!o.create) return open_read_only(o, path, error) && schema(false, path, error);
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_CREATE;
        if (!create_private(path, error) || !serve_alone(path, error)) return false;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, o.vfs) != SQLITE_OK) return fail(error, "cannot open");
        sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
        if (!exec("PRAGMA journal_mode=WAL", error) || !exec("PRAGMA synchronous=FULL", error)) return false;
        if (!schema(o.create, path, error)) return false;
        if (!upsert_.prepare(db_, UPSERT_CALL) || !insert_.prepare(db_, INSERT_CLAIM) || !earlier_.prepare(db_, FIND_EARLIER))
            return fail(error, "cannot prepare");
        name_ = o.name;
        window_ = o.resubmit_window_s;
        if (o.create && !read_last_id(error)) return false;
        return true;
    }

    bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) override {
        if (calls.empty() && claims.empty()) return true;
        if (!exec("BEGIN IMMEDIATE", error)) return false;
        for (const CallRow& c : calls)
            if (!put_call(c)) return roll_back(error);
        std::string since = utc_text_before(window_);
        for (const ClaimRow& c : claims)
            if (!put_claim(c, since)) return roll_back(error);
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return roll_back(error);
        return true;
    }

    // The file is served by this receiver alone: its numbers are counted here.
    int64_t next_call_id() override { return ++last_id_; }

    int close_abandoned(const std::string& now, std::string& error) override {
        Statement s;
        if (!s.prepare(db_, RECOUNT_ABANDONED))
            return fail(error, "cannot prepare"), -1;
        sqlite3_bind_text(s.get(), 1, now.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s.get()) != SQLITE_DONE) return fail(error, "cannot close abandoned calls"), -1;
        return sqlite3_changes(db_);
    }

    bool each_call(const CallFilter& filter, const std::function<bool(const CallRow&)>& visit, std::string& error) override {
        Statement s;
        if (!s.prepare(db_, SELECT_CALLS)) return fail(error, "cannot read calls");
        sqlite3_stmt* q = s.get();
        sqlite3_bind_text(q, 1, filter.since.c_str(), -1, SQLITE_TRANSIENT);
        if (filter.outcome_given) sqlite3_bind_text(q, 2, outcome_name(filter.outcome), -1, SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
            CallRow c;
            c.id = sqlite3_column_int64(q, 0);
            c.listener = column_text(q, 1);
            c.peer = column_text(q, 2);
            c.subject = column_text(q, 3);
            c.started = column_text(q, 4);
            c.ended = column_text(q, 5);
            c.outcome = outcome_of(reinterpret_cast<const char*>(sqlite3_column_text(q, 6)));
            c.reason = column_text(q, 7);
            c.counts = CallCounts{sqlite3_column_int(q, 8), sqlite3_column_int(q, 9), sqlite3_column_int(q, 10), sqlite3_column_int(q, 11)};
            c.receiver = column_text(q, 12);
            c.resubmitted = sqlite3_column_int(q, 13);
            c.already_received = sqlite3_column_int(q, 14);
            c.acknowledged_not_stored = sqlite3_column_int(q, 15);
            if (!visit(c)) return true;
        }
        return rc == SQLITE_DONE || fail(error, "cannot read calls");
    }

    bool each_claim(int64_t call, const std::function<bool(const ClaimRow&)>& visit, std::string& error) override {
        Statement s;
        if (!s.prepare(db_, SELECT_CLAIMS)) return fail(error, "cannot read claims");
        sqlite3_stmt* q = s.get();
        sqlite3_bind_int64(q, 1, call);
        int rc;
        ClaimRow c;
        while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
            c = ClaimRow{};
            c.call = sqlite3_column_int64(q, 0);
            c.frame.sequence = sqlite3_column_int(q, 1);
            int size = sqlite3_column_bytes(q, 2);
            if (size == FRAME_DATA_BYTES) std::memcpy(c.frame.data, sqlite3_column_blob(q, 2), FRAME_DATA_BYTES);
            c.frame.lrc = static_cast<uint8_t>(sqlite3_column_int(q, 3));
            std::snprintf(c.received, sizeof c.received, "%s", column_text(q, 4).c_str());
            c.frame.possible_resend = sqlite3_column_int(q, 5) != 0;
            c.resubmit_of_call = sqlite3_column_int64(q, 6);
            c.resubmit_of_sequence = sqlite3_column_int(q, 7);
            c.unacknowledged = sqlite3_column_int(q, 8) != 0;
            c.already_received = sqlite3_column_int(q, 9) != 0;
            c.call_acknowledged_not_stored = sqlite3_column_int(q, 10);
            if (!visit(c)) return true;
        }
        return rc == SQLITE_DONE || fail(error, "cannot read claims");
    }

private:
    // The operator's verbs never write: no journal-mode change, no schema. A copy in a folder
    // this user cannot write (no -shm can be made there) is read as the unchanging file it is,
    // unless a -wal beside it holds commits that only a writable folder would let us read.
    bool open_read_only(const StoreOptions& o, const std::string& path, std::string& error) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, o.vfs) != SQLITE_OK)
            return fail(error, "cannot open");
        sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
        if (readable()) return true;
        int code = sqlite3_errcode(db_) & 0xFF;
        if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN) return fail(error, "cannot read");
        struct stat wal{};
        if (stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
            error = path + "-wal holds commits that cannot be read from this folder; copy both files to a folder you can write";
            return false;
        }
        sqlite3_close_v2(db_);
        db_ = nullptr;
        std::string uri = (path[0] == '/' ? "file://" : "file:") + uri_path(path) + "?immutable=1";
        if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, o.vfs) != SQLITE_OK ||
            !readable())
            return fail(error, "cannot read");
        return true;
    }

    bool readable() {
        Statement s;
        return s.prepare(db_, FIRST_READ) && sqlite3_step(s.get()) == SQLITE_ROW;
    }

    static std::string uri_path(const std::string& path) {
        std::string out;
        for (char ch : path) {
            if (ch == '%' || ch == '?' || ch == '#') {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(ch));
                out += escaped;
            } else {
                out += ch;
            }
        }
        return out;
    }

    bool schema(bool create, const std::string& path, std::string& error) {
        int version = -1;
        {
            Statement s;
            if (s.prepare(db_, "SELECT version FROM schema_version") && sqlite3_step(s.get()) == SQLITE_ROW)
                version = sqlite3_column_int(s.get(), 0);
        }
        if (version == SCHEMA_VERSION) return true;
        if (version > SCHEMA_VERSION) {
            error = path + ": its tables are of version " + std::to_string(version) + ", which this receiver does not know (it knows " +
                    std::to_string(SCHEMA_VERSION) + "); a newer zantcomm-host made them";
            return false;
        }
        bool fresh = false;
        {
            Statement s;
            fresh = s.prepare(db_, "SELECT 1 FROM sqlite_master WHERE name = 'calls'") && sqlite3_step(s.get()) != SQLITE_ROW;
        }
        if (!create) {
            error = path + (fresh ? ": no receiver's tables in this file"
                                  : ": its tables were made by an older zantcomm-host; serve it once (zantcomm-host --store FILE) "
                                    "to bring them up to date, or read it with that version");
            return false;
        }
        return upgrade(fresh, version, error);
    }

    // Each version's changes in turn, in one transaction: a file is of one version or the next.
    bool upgrade(bool fresh, int version, std::string& error) {
        if (!exec("BEGIN IMMEDIATE", error)) return false;
        bool done = (!fresh || exec(SCHEMA, error)) && (version >= 1 || exec(SCHEMA_1, error)) && exec(SCHEMA_2, error);
        if (!done) return roll_back(error);
        return exec("COMMIT", error);
    }

    bool read_last_id(std::string& error) {
        Statement s;
        if (!s.prepare(db_, "SELECT COALESCE(MAX(id), 0) FROM calls") || sqlite3_step(s.get()) != SQLITE_ROW)
            return fail(error, "cannot read the last call's number");
        last_id_ = sqlite3_column_int64(s.get(), 0);
        return true;
    }

    // The file is made by us, private to the receiver's user: it holds patients' data. SQLite
    // gives its -wal and -shm files the same mode.
    static bool create_private(const std::string& path, std::string& error) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno == EEXIST) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }

    // Call numbers come from the receiver that serves the file, so two at once would reuse them.
    // flock, apart from SQLite's own fcntl locks; the operator's readers take none.
    bool serve_alone(const std::string& path, std::string& error) {
        serving_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (serving_fd_ >= 0 && flock(serving_fd_, LOCK_EX | LOCK_NB) == 0) return true;
        error = path + (errno == EWOULDBLOCK ? ": another receiver serves this store" : std::string(": ") + std::strerror(errno));
        return false;
    }

    bool put_call(const CallRow& c) {
        sqlite3_stmt* s = upsert_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, c.id);
        sqlite3_bind_text(s, 2, c.listener.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, c.peer.c_str(), -1, SQLITE_STATIC);
        if (c.subject.empty()) sqlite3_bind_null(s, 4);
        else sqlite3_bind_text(s, 4, c.subject.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 5, c.started.c_str(), -1, SQLITE_STATIC);
        if (c.ended.empty()) sqlite3_bind_null(s, 6);
        else sqlite3_bind_text(s, 6, c.ended.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 7, outcome_name(c.outcome), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 8, c.reason.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 9, c.counts.frames);
        sqlite3_bind_int(s, 10, c.counts.acknowledged);
        sqlite3_bind_int(s, 11, c.counts.naks);
        sqlite3_bind_int(s, 12, c.counts.resends);
        sqlite3_bind_text(s, 13, name_.c_str(), -1, SQLITE_STATIC);
        std::string caller = caller_of(c);
        sqlite3_bind_text(s, 14, caller.c_str(), -1, SQLITE_TRANSIENT);
        return stored_one_row(s);
    }

    bool find_earlier(const ClaimRow& c, const std::string& since, int64_t& call, int& sequence, bool& complete) {
        sqlite3_stmt* s = earlier_.get();
        sqlite3_reset(s);
        sqlite3_bind_blob(s, 1, c.frame.data, FRAME_DATA_BYTES, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, since.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, c.call);
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            call = sqlite3_column_int64(s, 0);
            sequence = sqlite3_column_int(s, 1);
            complete = sqlite3_column_int(s, 2) != 0;
        }
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

    bool put_claim(const ClaimRow& c, const std::string& since) {
        int64_t earlier_call = 0;
        int earlier_sequence = 0;
        bool complete = false;
        if (!find_earlier(c, since, earlier_call, earlier_sequence, complete)) return false;
        sqlite3_stmt* s = insert_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, c.call);
        sqlite3_bind_int(s, 2, c.frame.sequence);
        sqlite3_bind_blob(s, 3, c.frame.data, FRAME_DATA_BYTES, SQLITE_STATIC);
        sqlite3_bind_int(s, 4, c.frame.lrc);
        sqlite3_bind_text(s, 5, c.received, -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 6, c.frame.possible_resend ? 1 : 0);
        if (earlier_call) {
            sqlite3_bind_int64(s, 7, earlier_call);
            sqlite3_bind_int(s, 8, earlier_sequence);
        } else {
            sqlite3_bind_null(s, 7);
            sqlite3_bind_null(s, 8);
        }
        sqlite3_bind_int(s, 9, complete ? 1 : 0);
        return stored_one_row(s);
    }

    // A trigger's RAISE(IGNORE) ends the step without an error and without the row: an ACK must
    // not follow, so it fails the batch as a refused INSERT does.
    bool stored_one_row(sqlite3_stmt* s) {
        return sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    }

    bool exec(const char* sql, std::string& error) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail(error, sql);
    }

    bool roll_back(std::string& error) {
        int code = sqlite3_errcode(db_);
        if (code == SQLITE_OK || code == SQLITE_DONE)
            error = "the batch was not stored: a row was dropped without an error (a trigger?)";
        else
            fail(error, "the batch was not stored");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }

    bool fail(std::string& error, const char* what) {
        error = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }

    sqlite3* db_ = nullptr;
    int serving_fd_ = -1;
    Statement upsert_, insert_, earlier_;
    std::string name_;
    int window_ = DEFAULT_RESUBMIT_WINDOW_S;
    std::atomic<int64_t> last_id_{0};
};
}  // namespace

std::unique_ptr<Store> open_sqlite_store(const StoreOptions& options, const std::string& path, std::string& error) {
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(options, path, error)) return nullptr;
    return store;
}
