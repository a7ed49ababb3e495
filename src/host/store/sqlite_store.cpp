// src/host/store/sqlite_store.cpp — the embedded store: one SQLite file in WAL mode, every commit
// synced (synchronous=FULL), so that a transaction that returned is on disk before any ACK.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/store/backends.h"
#include "host/store/sqlite_checkpoint.h"
#include "host/store/sqlite_open_calls.h"
#include "host/store/sqlite_sql.h"

namespace {
using namespace sqlite_sql;
constexpr int BUSY_WAIT_MS = 5000;   // an operator's export meeting a commit waits, not fails
// The pages the commit path touches: the open calls' rows (10,000 of them fit in 2 MB), the
// callers' index, the ends of the claims and of their index, and the earlier claims a call's
// first claim reads.
constexpr const char* PAGE_CACHE = "PRAGMA cache_size=-16384";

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
    // close_v2 waits for the prepared statements, which are finalized after this body; the
    // checkpointer, declared after the connection, stops first.
    ~SqliteStore() override {
        if (checkpointer_) sqlite3_wal_hook(db_, nullptr, nullptr);
        checkpointer_.reset();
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
        if (!exec("PRAGMA journal_mode=WAL", error) || !exec("PRAGMA synchronous=FULL", error) || !exec(PAGE_CACHE, error) ||
            !exec(("PRAGMA journal_size_limit=" + std::to_string(WAL_SIZE_LIMIT_BYTES)).c_str(), error))
            return false;
        if (!schema(o.create, path, error)) return false;
        if (!prepare_all()) return fail(error, "cannot prepare");
        checkpointer_ = std::make_unique<WalCheckpointer>();
        if (!checkpointer_->start(db_, path, o.vfs, error)) return false;
        name_ = o.name;
        window_ = o.resubmit_window_s;
        return read_last_id(error) && rebuild(error);
    }

    bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) override {
        if (calls.empty() && claims.empty()) return true;
        if (!in_memory_ && !rebuild(error)) return false;
        if (!exec("BEGIN IMMEDIATE", error)) return false;
        ended_.clear();
        for (const CallRow& c : calls)
            if (!put_call(c)) return roll_back(error);
        std::string since = utc_text_before(window_);
        for (const ClaimRow& c : claims)
            if (!put_claim(c, since, error)) return roll_back(error);
        for (const auto& [id, complete] : ended_)
            if (!index_call(id, complete)) return roll_back(error);
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return roll_back(error);
        return true;
    }

    // The file is served by this receiver alone: its numbers are counted here.
    int64_t next_call_id() override { return ++last_id_; }

    // What was in memory is read again from the file: one pass over the claims from the oldest
    // open call's first on. Each open call is then ended, its counts taken from what is stored,
    // and indexed.
    int close_abandoned(const std::string& now, std::string& error) override {
        if (!rebuild(error) || !exec("BEGIN IMMEDIATE", error)) return -1;
        int closed = 0;
        for (int64_t id : open_calls_.ids()) {
            const OpenCall& call = *open_calls_.find(id);
            sqlite3_stmt* s = recount_.get();
            sqlite3_reset(s);
            sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 2, static_cast<int64_t>(call.claims.size()));
            sqlite3_bind_int(s, 3, call.possible_resends);
            sqlite3_bind_int64(s, 4, id);
            if (sqlite3_step(s) != SQLITE_DONE || !index_call(id, false)) return roll_back(error), -1;
            closed += sqlite3_changes(db_) > 0 ? 1 : 0;
        }
        if (!exec("COMMIT", error)) return roll_back(error), -1;
        return closed;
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

    // A call at a time, in order: an ended call's claims through its index, an open one's from
    // its first row on.
    bool each_claim(int64_t call, const std::function<bool(const ClaimRow&)>& visit, std::string& error) override {
        if (call != 0) return claims_of(call, visit, error) != Read::failed;
        Statement next;
        if (!next.prepare(db_, NEXT_CALL)) return fail(error, "cannot read claims");
        for (int64_t id = 0;;) {
            sqlite3_reset(next.get());
            sqlite3_bind_int64(next.get(), 1, id);
            int rc = sqlite3_step(next.get());
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return fail(error, "cannot read claims");
            id = sqlite3_column_int64(next.get(), 0);
            Read read = claims_of(id, visit, error);
            if (read != Read::all) return read == Read::stopped;
        }
    }

private:
    enum class Read { all, stopped, failed };

    Read claims_of(int64_t call, const std::function<bool(const ClaimRow&)>& visit, std::string& error) {
        Statement head, rows;
        if (!head.prepare(db_, CALL_HEAD)) return fail(error, "cannot read claims"), Read::failed;
        sqlite3_bind_int64(head.get(), 1, call);
        int rc = sqlite3_step(head.get());
        if (rc == SQLITE_DONE) return Read::all;
        if (rc != SQLITE_ROW) return fail(error, "cannot read claims"), Read::failed;
        bool indexed = sqlite3_column_int(head.get(), 0) != 0;
        int64_t first = sqlite3_column_int64(head.get(), 1);
        int acknowledged = sqlite3_column_int(head.get(), 2);
        int not_stored = sqlite3_column_int(head.get(), 3);
        if (!indexed && first == 0) return Read::all;   // no claim yet
        if (!rows.prepare(db_, indexed ? INDEXED_CLAIMS : OPEN_CLAIMS)) return fail(error, "cannot read claims"), Read::failed;
        sqlite3_stmt* q = rows.get();
        sqlite3_bind_int64(q, 1, call);
        sqlite3_bind_int64(q, 2, first);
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
            c.already_received = sqlite3_column_int(q, 8) != 0;
            // A claim whose sequence is beyond the ACKs its call counted had none.
            c.unacknowledged = c.frame.sequence > acknowledged;
            c.call_acknowledged_not_stored = not_stored;
            if (!visit(c)) return Read::stopped;
        }
        return rc == SQLITE_DONE ? Read::all : (fail(error, "cannot read claims"), Read::failed);
    }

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
        if (version == SQLITE_SCHEMA_VERSION) return true;
        if (version > SQLITE_SCHEMA_VERSION) {
            error = path + ": its tables are of version " + std::to_string(version) + ", which this receiver does not know (it knows " +
                    std::to_string(SQLITE_SCHEMA_VERSION) + "); a newer zantcomm-host made them";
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

    // Each version's steps in turn, in one transaction: a file is of one version or the last.
    bool upgrade(bool fresh, int version, std::string& error) {
        if (!exec("BEGIN IMMEDIATE", error)) return false;
        bool done = (!fresh || exec(TABLES_0, error)) && (version >= 1 || exec(TO_1, error)) && (version >= 2 || exec(TO_2, error)) &&
                    exec(TO_3, error) && hash_index(error);
        if (!done) return roll_back(error);
        return exec("COMMIT", error);
    }

    bool prepare_all() {
        const std::pair<Statement*, const char*> all[] = {
            {&upsert_, UPSERT_CALL},    {&insert_, INSERT_CLAIM},          {&first_claim_, FIRST_CLAIM},
            {&call_of_, CALL_OF},       {&earlier_, EARLIER_OF_CALLER},    {&stored_, STORED_CLAIM},
            {&index_, INDEX_CLAIM},     {&indexed_, CALL_INDEXED},         {&recount_, RECOUNT_ABANDONED},
        };
        for (const auto& [statement, sql] : all)
            if (!statement->prepare(db_, sql)) return false;
        return true;
    }

    // The hashes of a file brought up to date, taken from its claims once.
    bool hash_index(std::string& error) {
        Statement unhashed, set;
        if (!unhashed.prepare(db_, UNHASHED) || !set.prepare(db_, SET_HASH)) return fail(error, "cannot hash the claims");
        int rc;
        while ((rc = sqlite3_step(unhashed.get())) == SQLITE_ROW) {
            if (sqlite3_column_bytes(unhashed.get(), 2) != FRAME_DATA_BYTES) continue;
            sqlite3_reset(set.get());
            sqlite3_bind_int64(set.get(), 1, sqlite3_column_int64(unhashed.get(), 0));
            sqlite3_bind_int(set.get(), 2, sqlite3_column_int(unhashed.get(), 1));
            sqlite3_bind_int64(set.get(), 3, stored_hash(claim_hash(static_cast<const uint8_t*>(sqlite3_column_blob(unhashed.get(), 2)))));
            if (sqlite3_step(set.get()) != SQLITE_DONE) return fail(error, "cannot hash the claims");
        }
        return rc == SQLITE_DONE || fail(error, "cannot hash the claims");
    }

    // SQLite's integers are signed: the hash's 64 bits kept as they are.
    static int64_t stored_hash(uint64_t hash) {
        int64_t out;
        std::memcpy(&out, &hash, sizeof out);
        return out;
    }
    static uint64_t hash_stored(int64_t value) {
        uint64_t out;
        std::memcpy(&out, &value, sizeof out);
        return out;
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
        if (!stored_one_row(s)) return false;
        if (c.outcome != Outcome::open) ended_.emplace_back(c.id, c.outcome == Outcome::complete);
        else if (!open_calls_.find(c.id)) open_calls_.open(c.id, caller, c.started);
        return true;
    }

    // A claim of a call this receiver has no row of in memory: one it has a row of on file, or
    // none (matched with nothing, as a caller unknown).
    OpenCall& adopt(int64_t id) {
        sqlite3_stmt* s = call_of_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) == SQLITE_ROW) return open_calls_.open(id, column_text(s, 0), column_text(s, 1));
        OpenCall& call = open_calls_.open(id, "no row of call " + std::to_string(id), "");
        call.earlier_read = true;
        return call;
    }

    bool read_earlier(OpenCall& call, const std::string& since) {
        sqlite3_stmt* s = earlier_.get();
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, call.caller.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, call.id);
        sqlite3_bind_text(s, 3, since.c_str(), -1, SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            EarlierClaim e{sqlite3_column_int64(s, 0), sqlite3_column_int(s, 3), sqlite3_column_int64(s, 4),
                           sqlite3_column_int(s, 2) != 0, column_text(s, 1)};
            call.earlier.emplace(hash_stored(sqlite3_column_int64(s, 5)), std::move(e));
        }
        call.earlier_read = true;
        return rc == SQLITE_DONE;
    }

    // The hash found it; the stored bytes and time say whether it is the same claim, within the
    // window.
    bool same_claim(const EarlierClaim& e, const ClaimRow& c, const std::string& since, bool& same) {
        sqlite3_stmt* s = stored_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, e.row);
        int rc = sqlite3_step(s);
        same = rc == SQLITE_ROW && sqlite3_column_bytes(s, 0) == FRAME_DATA_BYTES &&
               std::memcmp(sqlite3_column_blob(s, 0), c.frame.data, FRAME_DATA_BYTES) == 0 && column_text(s, 1) >= since;
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

    // The earlier copy: an equal claim of the same caller in the latest other call within the
    // window, not already matched by a claim of this call (a file may hold equal lines).
    bool find_earlier(OpenCall& call, const ClaimRow& c, uint64_t hash, const std::string& since, const EarlierClaim*& found) {
        found = nullptr;
        if (!call.earlier_read && !read_earlier(call, since)) return false;
        open_calls_.candidates(call, hash, candidates_);
        for (const EarlierClaim& e : candidates_) {
            bool same = false;
            if (!same_claim(e, c, since, same)) return false;
            if (same) {
                found = &e;
                return true;
            }
        }
        return true;
    }

    bool put_claim(const ClaimRow& c, const std::string& since, std::string& error) {
        OpenCall* call = open_calls_.find(c.call);
        if (!call) call = &adopt(c.call);
        if (stored_already(*call, c.frame.sequence)) {
            error = "call " + std::to_string(c.call) + " has a claim of sequence " + std::to_string(c.frame.sequence) + " stored already";
            return false;
        }
        uint64_t hash = claim_hash(c.frame.data);
        const EarlierClaim* earlier = nullptr;
        if (!find_earlier(*call, c, hash, since, earlier)) return false;
        sqlite3_stmt* s = insert_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, c.call);
        sqlite3_bind_int(s, 2, c.frame.sequence);
        sqlite3_bind_blob(s, 3, c.frame.data, FRAME_DATA_BYTES, SQLITE_STATIC);
        sqlite3_bind_int(s, 4, c.frame.lrc);
        sqlite3_bind_text(s, 5, c.received, -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 6, c.frame.possible_resend ? 1 : 0);
        if (earlier) {
            sqlite3_bind_int64(s, 7, earlier->call);
            sqlite3_bind_int(s, 8, earlier->sequence);
        } else {
            sqlite3_bind_null(s, 7);
            sqlite3_bind_null(s, 8);
        }
        sqlite3_bind_int(s, 9, earlier && earlier->complete ? 1 : 0);
        if (!stored_one_row(s)) return false;
        int64_t row = sqlite3_last_insert_rowid(db_);
        if (call->first_row == 0 && !note_first_claim(c.call, row)) return false;
        open_calls_.add(*call, hash, OwnClaim{c.frame.sequence, row, hash}, earlier, c.frame.possible_resend);
        return true;
    }

    // Sequences come in order; one seen before is looked for only when one comes out of it.
    static bool stored_already(const OpenCall& call, int sequence) {
        if (call.claims.empty() || sequence > call.claims.back().sequence) return false;
        for (const OwnClaim& own : call.claims)
            if (own.sequence == sequence) return true;
        return false;
    }

    bool note_first_claim(int64_t call, int64_t row) {
        sqlite3_stmt* s = first_claim_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, call);
        sqlite3_bind_int64(s, 2, row);
        return sqlite3_step(s) == SQLITE_DONE;
    }

    // The call ended: its index written in one run of keys, its counts kept on its row. Off the
    // ACK path: once a call, not once a claim.
    bool index_call(int64_t id, bool complete) {
        OpenCall* call = open_calls_.find(id);
        if (!call) return true;   // ended before, or a row written again
        std::vector<OwnClaim> in_order = call->claims;
        std::sort(in_order.begin(), in_order.end(), [](const OwnClaim& a, const OwnClaim& b) { return a.sequence < b.sequence; });
        sqlite3_stmt* s = index_.get();
        for (const OwnClaim& claim : in_order) {
            sqlite3_reset(s);
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int(s, 2, claim.sequence);
            sqlite3_bind_int64(s, 3, claim.row);
            sqlite3_bind_int64(s, 4, stored_hash(claim.hash));
            if (sqlite3_step(s) != SQLITE_DONE) return false;
        }
        s = indexed_.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int(s, 2, call->resubmitted);
        sqlite3_bind_int(s, 3, call->already_received);
        if (sqlite3_step(s) != SQLITE_DONE) return false;
        open_calls_.close(id, complete);
        return true;
    }

    // The open calls as the file has them: after a start, and after a batch that was rolled back
    // (memory had taken its claims).
    bool rebuild(std::string& error) {
        in_memory_ = false;
        open_calls_.clear();
        Statement calls, claims;
        if (!calls.prepare(db_, OPEN_CALLS) || !claims.prepare(db_, CLAIMS_FROM)) return fail(error, "cannot read the open calls");
        int64_t from = 0;
        int rc;
        while ((rc = sqlite3_step(calls.get())) == SQLITE_ROW) {
            open_calls_.open(sqlite3_column_int64(calls.get(), 0), column_text(calls.get(), 1), column_text(calls.get(), 2));
            int64_t first = sqlite3_column_int64(calls.get(), 3);
            if (first > 0 && (from == 0 || first < from)) from = first;
        }
        if (rc != SQLITE_DONE) return fail(error, "cannot read the open calls");
        sqlite3_bind_int64(claims.get(), 1, from > 0 ? from : INT64_MAX);
        sqlite3_stmt* q = claims.get();
        while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
            OpenCall* call = open_calls_.find(sqlite3_column_int64(q, 1));
            if (!call || sqlite3_column_bytes(q, 3) != FRAME_DATA_BYTES) continue;
            EarlierClaim earlier{sqlite3_column_int64(q, 5), sqlite3_column_int(q, 6), 0, sqlite3_column_int(q, 7) != 0, ""};
            uint64_t hash = claim_hash(static_cast<const uint8_t*>(sqlite3_column_blob(q, 3)));
            open_calls_.add(*call, hash, OwnClaim{sqlite3_column_int(q, 2), sqlite3_column_int64(q, 0), hash},
                            earlier.call ? &earlier : nullptr, sqlite3_column_int(q, 4) != 0);
        }
        if (rc != SQLITE_DONE) return fail(error, "cannot read the open calls' claims");
        in_memory_ = true;
        return true;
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
        if (!error.empty()) error = "the batch was not stored: " + error;
        else if (code == SQLITE_OK || code == SQLITE_DONE)
            error = "the batch was not stored: a row was dropped without an error (a trigger?)";
        else
            fail(error, "the batch was not stored");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        std::string ignored;
        if (db_ && !rebuild(ignored)) in_memory_ = false;   // tried again before the next batch
        return false;
    }

    bool fail(std::string& error, const char* what) {
        error = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }

    sqlite3* db_ = nullptr;
    int serving_fd_ = -1;
    Statement upsert_, insert_, first_claim_, call_of_, earlier_, stored_, index_, indexed_, recount_;
    std::unique_ptr<WalCheckpointer> checkpointer_;
    std::string name_;
    int window_ = DEFAULT_RESUBMIT_WINDOW_S;
    std::atomic<int64_t> last_id_{0};
    OpenCalls open_calls_;
    bool in_memory_ = false;
    std::vector<std::pair<int64_t, bool>> ended_;   // this batch's calls that ended, and whether complete
    std::vector<EarlierClaim> candidates_;
};
}  // namespace

std::unique_ptr<Store> open_sqlite_store(const StoreOptions& options, const std::string& path, std::string& error) {
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(options, path, error)) return nullptr;
    return store;
}
