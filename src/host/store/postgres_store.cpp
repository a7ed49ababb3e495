// src/host/store/postgres_store.cpp — the shared store: a PostgreSQL database that several
// receivers write at once. A batch goes as one pipeline (BEGIN, the set statements, COMMIT,
// Sync): one round trip, and true only once the COMMIT has come back. A connection lost on the
// way leaves the COMMIT's outcome unknown: the claims are read back before anyone is told.
#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/store/backends.h"
#include "host/store/postgres_params.h"
#include "host/store/postgres_sql.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr const char* CONNECT_TIMEOUT_S = "5";           // a URI's own connect_timeout wins
constexpr int NUMBERS_AT_ONCE = 256;                     // call numbers fetched at once
constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(250);
constexpr auto LONGEST_BACKOFF = std::chrono::seconds(8);
constexpr auto STALE_CHECK_EVERY = std::chrono::seconds(60);

enum class Sent { ok, failed, unknown };

struct Result {
    PGresult* r = nullptr;
    explicit Result(PGresult* result) : r(result) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { PQclear(r); }
    bool ok() const { return r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK); }
    std::string text(int row, int column) const { return PQgetisnull(r, row, column) ? "" : PQgetvalue(r, row, column); }
    int64_t number(int row, int column) const { return std::strtoll(PQgetvalue(r, row, column), nullptr, 10); }
};

std::string first_line(const char* message) {
    std::string text = message ? message : "";
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

Outcome outcome_of(const std::string& text) {
    for (Outcome o : {Outcome::complete, Outcome::cut_off, Outcome::refused})
        if (text == outcome_name(o)) return o;
    return Outcome::open;
}

// The latest row of each call: one statement may not update a row twice.
std::vector<const CallRow*> latest_of_each(const std::vector<CallRow>& calls) {
    std::vector<const CallRow*> out;
    for (size_t i = 0; i < calls.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < calls.size() && !later; ++j) later = calls[j].id == calls[i].id;
        if (!later) out.push_back(&calls[i]);
    }
    return out;
}

PgParams call_params(const std::vector<CallRow>& calls, const std::string& receiver) {
    PgArray id, listener, peer, caller, subject, started, ended, outcome, reason, frames, acked, naks, resends;
    for (const CallRow* c : latest_of_each(calls)) {
        id.number(c->id);
        listener.text(c->listener);
        peer.text(c->peer);
        caller.text(caller_of(*c));
        if (c->subject.empty()) subject.null();
        else subject.text(c->subject);
        started.text(c->started);
        if (c->ended.empty()) ended.null();
        else ended.text(c->ended);
        outcome.text(outcome_name(c->outcome));
        reason.text(c->reason);
        frames.number(c->counts.frames);
        acked.number(c->counts.acknowledged);
        naks.number(c->counts.naks);
        resends.number(c->counts.resends);
    }
    PgParams p;
    for (PgArray* a : {&id, &listener, &peer, &caller, &subject, &started, &ended, &outcome, &reason, &frames, &acked, &naks, &resends})
        p.text(a->done());
    p.text(receiver);
    return p;
}

PgParams claim_params(const std::vector<ClaimRow>& claims, int window_s) {
    std::string data;
    PgArray call, sequence, lrc, received, resend;
    for (const ClaimRow& c : claims) {
        data.append(reinterpret_cast<const char*>(c.frame.data), FRAME_DATA_BYTES);
        call.number(c.call);
        sequence.number(c.frame.sequence);
        lrc.number(c.frame.lrc);
        received.text(c.received);
        resend.boolean(c.frame.possible_resend);
    }
    PgParams p;
    p.binary(data);
    for (PgArray* a : {&call, &sequence, &lrc, &received, &resend}) p.text(a->done());
    p.text(utc_text_before(window_s));
    p.text(std::to_string(FRAME_DATA_BYTES));
    return p;
}

PgParams key_params(const std::vector<ClaimRow>& claims) {
    PgArray call, sequence;
    for (const ClaimRow& c : claims) {
        call.number(c.call);
        sequence.number(c.frame.sequence);
    }
    PgParams p;
    p.text(call.done());
    p.text(sequence.done());
    return p;
}

class PostgresStore : public Store {
public:
    ~PostgresStore() override {
        if (conn_) PQfinish(conn_);
    }

    bool open(const StoreOptions& o, std::string& error) {
        options_ = o;
        if (!connect(error)) return false;
        if (!schema(error)) return false;
        if (!o.create) return true;
        if (!claim_name(error) || !prepare(error) || !heard(error)) return false;
        return refill_numbers(error);
    }

    bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready(error)) return false;
        Sent sent = send_batch(calls, claims, error);
        if (sent != Sent::unknown) return sent == Sent::ok;
        // Nobody hears of these claims until the database says whether it has them.
        lost("the connection was lost during a commit");
        std::string why;
        if (!connect_serving(why)) {
            doubt_.insert(doubt_.end(), claims.begin(), claims.end());
            error = down_reason_;
            return false;
        }
        back_up();
        int found = claims.empty() ? 0 : count_found(claims, error);
        if (found < 0) return false;
        if (found > 0) return true;
        return send_batch(calls, claims, error) == Sent::ok;
    }

    int64_t next_call_id() override {
        if (int64_t id = pooled_number(); id > 0) return id;
        std::lock_guard<std::mutex> lock(mutex_);
        std::string error;
        if (!ready(error) || !refill_numbers(error)) return -1;
        return pooled_number();
    }

    int close_abandoned(const std::string& now, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready(error)) return -1;
        return close_calls(now, false, error);
    }

    bool each_call(const CallFilter& filter, const std::function<bool(const CallRow&)>& visit, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        PgParams p;
        p.text(filter.since);
        if (filter.outcome_given) p.text(outcome_name(filter.outcome));
        else p.null();
        return each_row(pg_sql::SELECT_CALLS, p, [&visit](const Result& r) {
            CallRow c;
            c.id = r.number(0, 0);
            c.listener = r.text(0, 1);
            c.peer = r.text(0, 2);
            c.subject = r.text(0, 3);
            c.started = r.text(0, 4);
            c.ended = r.text(0, 5);
            c.outcome = outcome_of(r.text(0, 6));
            c.reason = r.text(0, 7);
            c.counts = CallCounts{static_cast<int>(r.number(0, 8)), static_cast<int>(r.number(0, 9)),
                                  static_cast<int>(r.number(0, 10)), static_cast<int>(r.number(0, 11))};
            c.receiver = r.text(0, 12);
            c.resubmitted = static_cast<int>(r.number(0, 13));
            c.already_received = static_cast<int>(r.number(0, 14));
            c.acknowledged_not_stored = static_cast<int>(r.number(0, 15));
            return visit(c);
        }, "cannot read calls", error);
    }

    bool each_claim(int64_t call, const std::function<bool(const ClaimRow&)>& visit, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        PgParams p;
        p.text(std::to_string(call));
        return each_row(pg_sql::SELECT_CLAIMS, p, [&visit](const Result& r) {
            ClaimRow c;
            c.call = r.number(0, 0);
            c.frame.sequence = static_cast<int>(r.number(0, 1));
            size_t size = 0;
            unsigned char* data = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r.r, 0, 2)), &size);
            if (data && size == FRAME_DATA_BYTES) std::memcpy(c.frame.data, data, FRAME_DATA_BYTES);
            PQfreemem(data);
            c.frame.lrc = static_cast<uint8_t>(r.number(0, 3));
            std::snprintf(c.received, sizeof c.received, "%s", r.text(0, 4).c_str());
            c.frame.possible_resend = r.text(0, 5) == "t";
            c.resubmit_of_call = r.number(0, 6);
            c.resubmit_of_sequence = static_cast<int>(r.number(0, 7));
            c.unacknowledged = r.text(0, 8) == "t";
            c.already_received = r.text(0, 9) == "t";
            c.call_acknowledged_not_stored = static_cast<int>(r.number(0, 10));
            return visit(c);
        }, "cannot read claims", error);
    }

private:
    // A query's rows one at a time (libpq's single-row mode), so that a read of any size holds
    // one row; a visitor that stops the read leaves the rest to be drained, unread.
    bool each_row(const char* sql, PgParams& p, const std::function<bool(const Result&)>& visit, const char* what,
                  std::string& error) {
        if (!ready(error)) return false;
        if (PQsendQueryParams(conn_, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0) != 1 ||
            PQsetSingleRowMode(conn_) != 1)
            return fail(error, what);
        bool going = true, ok = true;
        for (PGresult* next; (next = PQgetResult(conn_)) != nullptr;) {
            Result r(next);
            ExecStatusType status = PQresultStatus(r.r);
            if (status == PGRES_SINGLE_TUPLE && going) going = visit(r);
            else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && ok) ok = fail(error, what);
        }
        return ok;
    }

    bool connect(std::string& error) {
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {CONNECT_TIMEOUT_S, options_.path.c_str(), nullptr};
        if (conn_) PQfinish(conn_);
        conn_ = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn_) != CONNECTION_OK) return fail(error, "cannot connect");
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);   // "already exists, skipping"
        return !options_.create || durable_commits(error);
    }

    // A COMMIT that returns before its record is on disk would let an ACK go out for a claim
    // a crash of the database then loses.
    bool durable_commits(std::string& error) {
        Result r(PQexec(conn_, pg_sql::SETTINGS));
        if (!r.ok() || PQntuples(r.r) != 1) return fail(error, "cannot read synchronous_commit");
        if (options_.allow_async_commit) return true;
        for (int column = 0; column < 2; ++column)
            if (r.text(0, column) == "off") {
                error = std::string(column == 0 ? "synchronous_commit" : "fsync") +
                        " is off in this database: a COMMIT could return before it is on disk, and a claim the "
                        "caller was sent an ACK for be lost in a crash; turn it on, or start with --allow-async-commit "
                        "to accept that";
                return false;
            }
        return true;
    }

    bool schema(std::string& error) {
        if (!options_.create) return known_version(error);
        if (!exec("BEGIN", error) || !exec(pg_sql::SCHEMA_LOCK, error) || !exec(pg_sql::VERSION_TABLE, error)) return roll_back(error);
        int version = read_version(error);
        if (version == -2) return roll_back(error);
        if (version == -1 && !exec(pg_sql::TABLES, error)) return roll_back(error);
        if (version == 1 && !exec(pg_sql::UPGRADE_TO_2, error)) return roll_back(error);
        if (version > SCHEMA_VERSION) {
            roll_back(error);
            return unknown_version(version, error);
        }
        return exec("COMMIT", error);
    }

    bool known_version(std::string& error) {
        Result exists(PQexec(conn_, "SELECT to_regclass('schema_version') IS NOT NULL"));
        if (!exists.ok()) return fail(error, "cannot read the tables' version");
        if (exists.text(0, 0) != "t") {
            error = "no receiver's tables in this database (a receiver makes them when it first serves)";
            return false;
        }
        int version = read_version(error);
        if (version < 0) return version == -1 ? (error = "the version table is empty", false) : false;
        if (version > 0 && version < SCHEMA_VERSION) {
            error = "the tables in this database were made by an older zantcomm-host; a receiver brings them up to date when it serves";
            return false;
        }
        return version == SCHEMA_VERSION || unknown_version(version, error);
    }

    int read_version(std::string& error) {   // -1: none yet, -2: failed
        Result r(PQexec(conn_, pg_sql::READ_VERSION));
        if (!r.ok()) return fail(error, "cannot read the tables' version"), -2;
        return PQntuples(r.r) == 0 ? -1 : static_cast<int>(r.number(0, 0));
    }

    static bool unknown_version(int version, std::string& error) {
        error = "the tables in this database are of version " + std::to_string(version) + ", which this receiver does not know (it knows " +
                std::to_string(SCHEMA_VERSION) + "); a newer zantcomm-host made them";
        return false;
    }

    bool claim_name(std::string& error) {
        PgParams p;
        p.text(options_.name);
        Result r(PQexecParams(conn_, pg_sql::NAME_LOCK, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail(error, "cannot take the receiver's name");
        if (r.text(0, 0) == "t") return true;
        error = "another receiver named \"" + options_.name + "\" is serving this database; give this one another --name";
        return false;
    }

    bool prepare(std::string& error) {
        struct Named { const char* name; const char* sql; };
        const Named statements[] = {{"heard", pg_sql::HEARD}, {"calls", pg_sql::UPSERT_CALLS}, {"claims", pg_sql::INSERT_CLAIMS},
                                    {"close", pg_sql::CLOSE_ABANDONED}, {"numbers", pg_sql::CALL_NUMBERS},
                                    {"found", pg_sql::FOUND}, {"unacknowledged", pg_sql::MARK_UNACKNOWLEDGED}};
        for (const Named& s : statements) {
            Result r(PQprepare(conn_, s.name, s.sql, 0, nullptr));
            if (!r.ok()) return fail(error, "cannot prepare");
        }
        return true;
    }

    // After a reconnection: the receiver's name again, and its statements.
    bool connect_serving(std::string& error) {
        if (!connect(error)) return false;
        std::string ignored;
        claim_name(ignored);   // another took it while we were away: it has closed our calls; go on
        return prepare(error) && heard(error);
    }

    bool ready(std::string& error) {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) return settle_doubt(error);
        if (!options_.create) return fail(error, "the connection was lost");
        if (Clock::now() < next_attempt_) {
            error = down_reason_;
            return false;
        }
        std::string why;
        if (!connect_serving(why)) {
            lost(why);
            error = down_reason_;
            return false;
        }
        back_up();
        return settle_doubt(error);
    }

    // One reason for the whole outage, so that it is logged once.
    void lost(const std::string& why) {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        if (down_reason_.empty()) down_reason_ = "the database is out of reach (" + why + "); trying again";
        next_attempt_ = Clock::now() + backoff_;
        backoff_ = std::min<Clock::duration>(backoff_ * 2, LONGEST_BACKOFF);
    }

    void back_up() {
        down_reason_.clear();
        backoff_ = FIRST_BACKOFF;
    }

    // Claims of a commit whose outcome was not seen, and that were refused for it: where the
    // database has them, they are stored but were never acknowledged.
    bool settle_doubt(std::string& error) {
        if (doubt_.empty()) return true;
        PgParams p = key_params(doubt_);
        if (!run_prepared("unacknowledged", p, error)) return false;
        doubt_.clear();
        return true;
    }

    int count_found(const std::vector<ClaimRow>& claims, std::string& error) {
        PgParams p = key_params(claims);
        Result r(PQexecPrepared(conn_, "found", p.count(), p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail(error, "cannot read back a commit"), -1;
        return static_cast<int>(r.number(0, 0));
    }

    bool send(const char* statement, PgParams& p) {
        return PQsendQueryPrepared(conn_, statement, p.count(), p.values(), p.lengths(), p.formats(), 0) == 1;
    }

    bool send_sql(const char* sql) { return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1; }

    Sent send_batch(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) {
        PgParams name, rows, frames, close;
        name.text(options_.name);
        bool check_stale = Clock::now() >= next_stale_check_;
        bool refill = pool_size() < NUMBERS_AT_ONCE / 2;
        if (PQenterPipelineMode(conn_) != 1) return broken(error);
        // What the results below are, in order.
        enum Step { begin, heard_step, calls_step, claims_step, close_step, commit, numbers };
        std::vector<Step> steps;
        bool queued = send_sql("BEGIN") && (steps.push_back(begin), send("heard", name) && (steps.push_back(heard_step), true));
        if (queued && !calls.empty()) {
            rows = call_params(calls, options_.name);
            queued = send("calls", rows) && (steps.push_back(calls_step), true);
        }
        if (queued && !claims.empty()) {
            frames = claim_params(claims, options_.resubmit_window_s);
            queued = send("claims", frames) && (steps.push_back(claims_step), true);
        }
        if (queued && check_stale) {
            close = close_params(utc_now_text(), true);
            queued = send("close", close) && (steps.push_back(close_step), true);
        }
        queued = queued && send_sql("COMMIT") && (steps.push_back(commit), true);
        if (queued && refill) {
            PgParams count;
            count.text(std::to_string(NUMBERS_AT_ONCE));
            queued = send("numbers", count) && (steps.push_back(numbers), true);
        }
        if (!queued || PQpipelineSync(conn_) != 1) return broken(error);
        bool committed = false, failed = false;
        for (Step step : steps) {
            Result r(PQgetResult(conn_));
            if (!r.r) return broken(error);
            if (!r.ok() && !failed) failed = fail_result(r, error);
            if (step == commit) committed = r.ok() && std::strcmp(PQcmdStatus(r.r), "COMMIT") == 0;
            if (step == numbers && r.ok()) add_numbers(r);
            Result end(PQgetResult(conn_));   // each statement's results end with a null
        }
        Result sync(PQgetResult(conn_));
        if (!sync.r || PQresultStatus(sync.r) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1) return broken(error);
        if (check_stale && committed) next_stale_check_ = Clock::now() + STALE_CHECK_EVERY;
        if (committed) return Sent::ok;
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) exec("ROLLBACK", error);
        if (error.empty()) error = "commit failed";
        return Sent::failed;
    }

    // The pipeline broke off: whether the COMMIT ran, only a read-back on a fresh connection tells.
    Sent broken(std::string& error) {
        fail(error, "commit failed");
        return Sent::unknown;
    }

    bool fail_result(const Result& r, std::string& error) {
        error = "commit failed: " + first_line(r.r ? PQresultErrorMessage(r.r) : PQerrorMessage(conn_));
        return true;
    }

    PgParams close_params(const std::string& now, bool others_only) {
        PgParams p;
        p.text(now);
        p.text(options_.name);
        p.text(std::to_string(options_.stale_after_s));
        p.text(others_only ? "true" : "false");
        return p;
    }

    int close_calls(const std::string& now, bool others_only, std::string& error) {
        PgParams p = close_params(now, others_only);
        Result r(PQexecPrepared(conn_, "close", p.count(), p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail(error, "cannot close abandoned calls"), -1;
        return std::atoi(PQcmdTuples(r.r));
    }

    bool heard(std::string& error) {
        PgParams p;
        p.text(options_.name);
        return run_prepared("heard", p, error);
    }

    bool run_prepared(const char* statement, PgParams& p, std::string& error) {
        Result r(PQexecPrepared(conn_, statement, p.count(), p.values(), p.lengths(), p.formats(), 0));
        return r.ok() || fail(error, statement);
    }

    bool refill_numbers(std::string& error) {
        PgParams p;
        p.text(std::to_string(NUMBERS_AT_ONCE));
        Result r(PQexecPrepared(conn_, "numbers", p.count(), p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail(error, "cannot take call numbers");
        add_numbers(r);
        return true;
    }

    void add_numbers(const Result& r) {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        for (int i = 0; i < PQntuples(r.r); ++i) pool_.push_back(r.number(i, 0));
    }

    int64_t pooled_number() {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (pool_.empty()) return -1;
        int64_t id = pool_.front();
        pool_.pop_front();
        return id;
    }

    int pool_size() {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        return static_cast<int>(pool_.size());
    }

    bool exec(const char* sql, std::string& error) {
        Result r(PQexec(conn_, sql));
        return r.ok() || (error = first_line(r.r ? PQresultErrorMessage(r.r) : PQerrorMessage(conn_)), false);
    }

    bool roll_back(const std::string&) {   // the error is the one that made it roll back
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }

    bool fail(std::string& error, const char* what) {
        error = std::string(what) + ": " + first_line(conn_ ? PQerrorMessage(conn_) : "out of memory");
        return false;
    }

    StoreOptions options_;
    PGconn* conn_ = nullptr;
    std::mutex mutex_;   // the connection: the commit thread, and a loop short of call numbers
    std::mutex pool_mutex_;
    std::deque<int64_t> pool_;
    std::vector<ClaimRow> doubt_;
    std::string down_reason_;
    Clock::time_point next_attempt_{}, next_stale_check_{};
    Clock::duration backoff_ = FIRST_BACKOFF;
};
}  // namespace

std::unique_ptr<Store> open_postgres_store(const StoreOptions& options, std::string& error) {
    auto store = std::make_unique<PostgresStore>();
    if (!store->open(options, error)) return nullptr;
    return store;
}
