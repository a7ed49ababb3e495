// src/host/store/postgres_store.cpp — the shared store: a PostgreSQL database that several
// receivers write at once. A batch goes as one pipeline (BEGIN, the set statements, COMMIT,
// Sync): one round trip, and true only once the COMMIT has come back. A connection lost on the
// way leaves the COMMIT's outcome unknown: the claims are read back before anyone is told.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "host/metrics/metrics.h"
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
constexpr auto HURRIED_EVERY = std::chrono::milliseconds(250);   // a call's arrival retries no more often
// Calls written this recently are written again after a reconnection, so that a failover that
// lost their last commits is found on each: the lag of an asynchronous standby is seconds.
constexpr auto RECHECK_WINDOW = std::chrono::minutes(10);
constexpr size_t RECHECK_MOST = 4096;
constexpr const char* SQLSTATE_DIVISION_BY_ZERO = "22012";   // the lease held by another
constexpr const char* SQLSTATE_NO_PRIVILEGE = "42501";

// failed means the database answered the whole pipeline and the COMMIT did not take effect;
// unknown means the answers broke off, so the batch may or may not be stored. Only unknown makes
// write() reconnect and read back.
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
    bool state_is(const char* code) const {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return state && std::strcmp(state, code) == 0;
    }
};

// This process, as the lease names its holder: another process of the same name on the same
// host is another holder.
std::string holder_token() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::random_device random;
    return std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(random()) + std::to_string(random());
}

std::string first_line(const char* message) {
    std::string text = message ? message : "";
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Any text that is not one of the three finished outcomes reads as open.
Outcome outcome_of(const std::string& text) {
    for (Outcome o : {Outcome::complete, Outcome::cut_off, Outcome::refused})
        if (text == outcome_name(o)) return o;
    return Outcome::open;
}

// The latest row of each call: one statement may not update a row twice.
std::vector<const CallRow*> latest_of_each(const std::vector<CallRow>& calls) {
    // A row is kept only if no later one has its id, so ids 7, 8, 7 give 8 and then the second 7.
    // The pointers lead into `calls`, which must outlive them.
    std::vector<const CallRow*> out;
    for (size_t i = 0; i < calls.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < calls.size() && !later; ++j) later = calls[j].id == calls[i].id;
        if (!later) out.push_back(&calls[i]);
    }
    return out;
}

// One array per column, with a call's values at the same index in each. Every array therefore
// takes exactly one element per call, a null where there is no value; a skipped element would
// shift the later calls' values onto the wrong rows. The thirteen arrays are parameters 1 to 13
// and the receiver is 14, an order that must agree with the statement's placeholders.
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

// The frames' bytes travel as one binary parameter, end to end: claim i, counted from 0, starts at
// byte i * FRAME_DATA_BYTES, and that width is the last parameter. The other columns are arrays in
// the same claim order, so element and slice must stay in step.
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

// A claim is identified by its call and sequence, paired by index in two arrays. count_found() and
// settle_doubt() both look claims up this way.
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

// A call whose record claims more acknowledged claims than the store holds.
struct Missing {
    int64_t call;
    std::string caller;
    int count;
};

// The parameters of a pipelined batch live until its results are read.
struct Params {
    PgParams lease, rows, frames, close, count;
};

// What PostgreSQL's "permission denied for KIND NAME" names, and the statement that grants it.
struct Grant {
    const char* kind;
    const char* keyword;
    const char* serving;   // a receiver's needs
    const char* reading;   // the operator's verbs'
};
constexpr Grant GRANTS[] = {
    {"schema", "SCHEMA", "CREATE, USAGE", "USAGE"},
    {"table", "TABLE", "SELECT, INSERT, UPDATE", "SELECT"},
    {"sequence", "SEQUENCE", "USAGE, SELECT, UPDATE", "SELECT"},
    {"database", "DATABASE", "CONNECT", "CONNECT"},
};

std::string privilege_hint(const std::string& message, const char* role, bool serving) {
    const std::string denied = "permission denied for ";
    size_t at = message.find(denied);
    if (at == std::string::npos) return "";
    std::string rest = message.substr(at + denied.size());
    size_t space = rest.find(' ');
    if (space == std::string::npos) return "";
    std::string kind = rest.substr(0, space), name = rest.substr(space + 1);
    size_t end = name.find_first_of(" \n");
    if (end != std::string::npos) name.resize(end);
    std::string grantee = role ? role : "ROLE";
    for (const Grant& g : GRANTS) {
        if (kind != g.kind) continue;
        std::string hint = std::string("; as the object's owner run: GRANT ") + (serving ? g.serving : g.reading) + " ON " +
                           g.keyword + " " + name + " TO " + grantee + ";";
        if (kind == "schema" && serving)
            hint += " or give the role a schema of its own: CREATE SCHEMA zantcomm AUTHORIZATION " + grantee +
                    "; ALTER ROLE " + grantee + " SET search_path = zantcomm;";
        return hint;
    }
    return "";
}

class PostgresStore : public Store {
public:
    ~PostgresStore() override {
        if (conn_ && options_.create && PQstatus(conn_) == CONNECTION_OK) {
            PgParams p = lease_params();
            Result r(PQexecParams(conn_, pg_sql::RELEASE, 2, nullptr, p.values(), p.lengths(), p.formats(), 0));
        }
        if (conn_) PQfinish(conn_);
    }

    bool open(const StoreOptions& o, std::string& error) {
        options_ = o;
        holder_ = holder_token();
        if (!connect(error) || !schema(error)) return false;
        if (!o.create) return true;
        if (o.require_synchronous_standby && !synchronous_)
            say(false, "store: no synchronous standby confirms commits and --require-synchronous-standby is given: no call is"
                       " taken until synchronous_standby_names names one");
        return take_name(error) && refill_numbers(error);
    }

    bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready(error) || !standby_confirms(error)) return false;
        remember(calls);
        Sent sent = send_batch(calls, claims, error);
        if (sent != Sent::unknown) return sent == Sent::ok;
        bool timed_out = timed_out_;
        // Nobody hears of these claims until the database says whether it has them.
        lost(error);
        std::string why;
        if (!connect_serving(why)) {
            in_doubt(claims, error);
            return false;
        }
        back_up();
        if (timed_out)
            say(false, "store: a commit did not return within --commit-timeout (" + std::to_string(options_.commit_timeout_ms) +
                           " ms); its connection was left and the batch read back on a new one");
        int found = claims.empty() ? 0 : count_found(claims, error);
        if (found < 0) return false;
        if (found > 0) return true;
        sent = send_batch(calls, claims, error);
        if (sent == Sent::unknown) {
            lost(error);
            in_doubt(claims, error);
        }
        return sent == Sent::ok;
    }

    int64_t next_call_id() override {
        // The pool is tried without mutex_, so a caller does not wait behind a commit in progress
        // as long as numbers are left. Only an empty pool leads to the connection; -1 means that
        // no number could be had.
        if (int64_t id = pooled_number(); id > 0) return id;
        std::lock_guard<std::mutex> lock(mutex_);
        std::string error;
        if (!ready(error) || !refill_numbers(error)) return -1;
        return pooled_number();
    }

    int close_abandoned(const std::string& now, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready(error)) return -1;
        // Here the flag others_only is false; the periodic check inside send_batch() passes true.
        return close_calls(now, false, error);
    }

    void hurry() override { hurried_ = true; }
    int heartbeat_every_ms() const override { return std::max(1, options_.lease_seconds * 1000 / 3); }
    bool name_lost() const override { return name_lost_; }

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
            c.acknowledged_not_stored = static_cast<int>(r.number(0, 13));
            c.resubmitted = static_cast<int>(r.number(0, 14));
            c.already_received = static_cast<int>(r.number(0, 15));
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
        // Single-row mode can be set only between sending the query and fetching its first result.
        // Parameter types are left for the server to infer, and the final 0 asks for text results.
        if (PQsendQueryParams(conn_, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0) != 1 ||
            PQsetSingleRowMode(conn_) != 1)
            return fail(error, what);
        bool going = true, ok = true;
        // Each row arrives as its own PGRES_SINGLE_TUPLE result, which is why visitors read row 0;
        // an empty PGRES_TUPLES_OK ends a good read. The loop must go on to the null even after a
        // stop or an error, or the connection could not take the next command. The first error is
        // kept, and a visitor's stop still counts as success.
        for (PGresult* next; (next = PQgetResult(conn_)) != nullptr;) {
            Result r(next);
            ExecStatusType status = PQresultStatus(r.r);
            if (status == PGRES_SINGLE_TUPLE && going) going = visit(r);
            else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && ok) ok = fail(error, what);
        }
        return ok;
    }

    // A dead server or a silent network is found within the commit timeout: keepalives and
    // tcp_user_timeout (a URI's own values, after these, win).
    bool connect(std::string& error) {
        int timeout_ms = options_.commit_timeout_ms;
        std::string idle = std::to_string(std::max(1, timeout_ms / 2000)), user_timeout = std::to_string(timeout_ms);
        const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "tcp_user_timeout", "application_name", "dbname", nullptr};
        std::string application = "zantcomm-host " + options_.name;
        const char* values[] = {CONNECT_TIMEOUT_S, "1", idle.c_str(), "1", "3", user_timeout.c_str(), application.c_str(),
                                options_.path.c_str(), nullptr};
        if (conn_) PQfinish(conn_);
        conn_ = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn_) != CONNECTION_OK) return fail(error, "cannot connect");
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);   // "already exists, skipping"
        return !options_.create || (durable_commits(error) && learn_replication(error));
    }

    // A COMMIT that returns before its record is on disk would let an ACK go out for a claim
    // a crash of the database then loses.
    bool durable_commits(std::string& error) {
        Result r(PQexec(conn_, pg_sql::SETTINGS));
        if (!r.ok() || PQntuples(r.r) != 1) return fail(error, "cannot read synchronous_commit");
        if (options_.allow_async_commit) return true;
        // Column 0 is synchronous_commit and column 1 fsync. Only "off" is refused: a setting such
        // as "local" still waits for the server's own disk.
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

    // An ACK is kept across a failover only where a standby confirmed the commit first: with
    // every connection the store learns whether one does, says so where none does, and, with
    // --require-synchronous-standby, writes nothing until one does.
    bool learn_replication(std::string& error) {
        Result r(PQexec(conn_, pg_sql::REPLICATION));
        if (!r.ok() || PQntuples(r.r) != 1) return fail(error, "cannot read the replication settings");
        synchronous_ = r.text(0, 0) == "t";
        int confirming = static_cast<int>(r.number(0, 1)), streaming = static_cast<int>(r.number(0, 2));
        set_synchronous_standbys(synchronous_ ? std::max(confirming, 1) : 0);
        if (!synchronous_ && streaming > 0)
            say(false, std::to_string(streaming) + " standby(s) stream from this database but none confirms commits: a failover "
                "may lose claims already acknowledged; set synchronous_standby_names on the primary (and start with "
                "--require-synchronous-standby) to make them durable");
        return true;
    }

    bool standby_confirms(std::string& error) {
        if (!options_.require_synchronous_standby || synchronous_) return true;
        std::string why;
        if (!learn_replication(why) || !synchronous_) {
            error = "no synchronous standby confirms commits (synchronous_standby_names is empty or synchronous_commit does"
                    " not wait for it), and --require-synchronous-standby is given";
            return false;
        }
        return true;
    }

    void say(bool is_error, const std::string& text) {
        if (options_.report) options_.report(is_error, secrets_masked(text, options_.path));
    }

    bool schema(std::string& error) {
        if (!options_.create) return known_version(error);
        if (!exec("BEGIN", error) || !exec(pg_sql::SCHEMA_LOCK, error) || !exec(pg_sql::VERSION_TABLE, error)) return roll_back(error);
        int version = read_version(error);
        if (version == -2) return roll_back(error);
        if (version == -1 && !exec(pg_sql::TABLES, error)) return roll_back(error);
        if (version == 1 && !exec(pg_sql::UPGRADE_FROM_1, error)) return roll_back(error);
        if ((version == 1 || version == 2) && !exec(pg_sql::UPGRADE_FROM_2, error)) return roll_back(error);
        if (version > pg_sql::VERSION) {
            roll_back(error);
            return unknown_version(version, error);
        }
        return exec("COMMIT", error);
    }

    bool known_version(std::string& error) {
        Result exists(PQexec(conn_, "SELECT to_regclass('schema_version') IS NOT NULL"));
        if (!exists.ok()) return fail(error, "cannot read the tables' version");
        if (exists.text(0, 0) != "t") {
            error = std::string("no receiver's tables in this database (a receiver makes them when it first serves; a role that only"
                                " reads needs the receiver's schema first in its search_path, and to read it, as its owner: GRANT USAGE"
                                " ON SCHEMA zantcomm TO ") + PQuser(conn_) + "; GRANT SELECT ON ALL TABLES IN SCHEMA zantcomm TO " +
                    PQuser(conn_) + "; ALTER ROLE " + PQuser(conn_) + " SET search_path = zantcomm)";
            return false;
        }
        int version = read_version(error);
        if (version < 0) return version == -1 ? (error = "the version table is empty", false) : false;
        return version == pg_sql::VERSION || unknown_version(version, error);
    }

    int read_version(std::string& error) {   // -1: none yet, -2: failed
        Result r(PQexec(conn_, pg_sql::READ_VERSION));
        if (!r.ok()) return fail(error, "cannot read the tables' version"), -2;
        return PQntuples(r.r) == 0 ? -1 : static_cast<int>(r.number(0, 0));
    }

    static bool unknown_version(int version, std::string& error) {
        error = "the tables in this database are of version " + std::to_string(version) + ", which this receiver does not know (it knows " +
                std::to_string(pg_sql::VERSION) + "); " + (version < pg_sql::VERSION ? "a serving receiver brings them up to date"
                                                                                     : "a newer zantcomm-host made them");
        return false;
    }

    PgParams lease_params(bool with_seconds = false) {
        PgParams p;
        p.text(options_.name);
        p.text(holder_);
        if (with_seconds) p.text(std::to_string(options_.lease_seconds));
        return p;
    }

    // The name, held as a lease renewed with every commit: refused while another holds it.
    // The row may be locked by a transaction of this receiver's that never returned (a frozen
    // server process): waited for no longer than a commit.
    bool take_name(std::string& error) {
        PgParams p = lease_params(true);
        timed_out_ = false;
        if (!send(pg_sql::LEASE, p)) return fail(error, "cannot take the receiver's name");
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.commit_timeout_ms);
        bool answered = arrived(deadline);
        Result r(answered ? PQgetResult(conn_) : nullptr);
        while (answered && arrived(deadline) && PQgetResult(conn_)) {
        }
        if (r.ok()) return true;
        if (r.state_is(SQLSTATE_DIVISION_BY_ZERO)) error = name_held();
        else if (timed_out_) error = "cannot take the receiver's name: no answer within --commit-timeout";
        else fail_result(r, error, "cannot take the receiver's name");
        return false;
    }

    std::string name_held() const {
        return "another receiver named \"" + options_.name + "\" holds this name in the database (its lease lasts " +
               std::to_string(options_.lease_seconds) + " s past its last commit); give this one another --name";
    }

    // After a reconnection: the name first, before any call is taken again.
    bool connect_serving(std::string& error) {
        if (!connect(error)) return false;
        if (take_name(error)) return true;
        if (error == name_held()) name_lost_ = true;
        return false;
    }

    bool ready(std::string& error) {
        if (name_lost_) {
            error = name_held();
            return false;
        }
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) return settle_doubt(error);
        if (!options_.create) return fail(error, "the connection was lost");
        Clock::time_point now = Clock::now();
        bool hurried = hurried_.exchange(false) && now >= last_attempt_ + HURRIED_EVERY;
        if (now < next_attempt_ && !hurried) {
            error = down_reason_;
            return false;
        }
        last_attempt_ = now;
        std::string why;
        if (!connect_serving(why)) {
            lost(why);
            error = name_lost_ ? why : down_reason_;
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
        // A server that answers no more is tried again at once (each try is bounded by the
        // commit timeout already), so that it is written again as soon as it resumes.
        if (timed_out_) return;
        next_attempt_ = Clock::now() + backoff_;
        backoff_ = std::min<Clock::duration>(backoff_ * 2, LONGEST_BACKOFF);
    }

    // Back on a connection: the recent calls are written again with the next batch, so that
    // commits a failover lost are found.
    void back_up() {
        down_reason_.clear();
        backoff_ = FIRST_BACKOFF;
        recheck_ = true;
    }

    // The latest row of each call written lately, for the check after a reconnection.
    void remember(const std::vector<CallRow>& calls) {
        Clock::time_point now = Clock::now();
        for (const CallRow& c : calls) recent_[c.id] = Recent{now, c};
        while (!recent_.empty() && (recent_.size() > RECHECK_MOST || recent_.begin()->second.at < now - RECHECK_WINDOW))
            recent_.erase(recent_.begin());
    }

    // Claims of a commit whose outcome was not seen, and that were refused for it: where the
    // database has them, they are stored but were never acknowledged.
    void in_doubt(const std::vector<ClaimRow>& claims, std::string& error) {
        doubt_.insert(doubt_.end(), claims.begin(), claims.end());
        error = down_reason_;
    }

    bool settle_doubt(std::string& error) {
        if (doubt_.empty()) return true;
        PgParams p = key_params(doubt_);
        if (!run(pg_sql::MARK_UNACKNOWLEDGED, p, error)) return false;
        doubt_.clear();
        return true;
    }

    int count_found(const std::vector<ClaimRow>& claims, std::string& error) {
        PgParams p = key_params(claims);
        Result r(PQexecParams(conn_, pg_sql::FOUND, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail(error, "cannot read back a commit"), -1;
        return static_cast<int>(r.number(0, 0));
    }

    // Unnamed statements only: a pooler in transaction mode may give each transaction another
    // server connection, where a named one would not exist.
    bool send(const char* sql, PgParams& p) {
        return PQsendQueryParams(conn_, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0) == 1;
    }

    // Pipeline mode works through the extended query protocol, so BEGIN and COMMIT are sent as
    // queries with no parameters.
    bool send_sql(const char* sql) { return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1; }

    // A commit that does not come back within the timeout is a failure, its outcome unknown:
    // the connection is written and read without blocking, and waited on up to `deadline`.
    bool arrived(Clock::time_point deadline) {
        for (;;) {
            int flushed = PQflush(conn_);
            if (flushed < 0) return false;
            if (flushed == 0 && PQisBusy(conn_) == 0) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timed_out_ = left <= 0;
            if (timed_out_) return false;
            pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
            if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(conn_) == 0) return false;
        }
    }

    // The batch's statements, queued in the pipeline; `steps` says what each result is.
    enum Step { begin, lease_step, calls_step, claims_step, close_step, commit, numbers };
    bool queue_batch(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, bool check_stale, bool refill,
                     std::vector<Step>& steps, Params& kept) {
        auto queued = [&steps](bool sent, Step step) { return sent && (steps.push_back(step), true); };
        kept.lease = lease_params(true);
        bool ok = queued(send_sql("BEGIN"), begin) && queued(send(pg_sql::LEASE, kept.lease), lease_step);
        std::vector<CallRow> rows;
        if (recheck_) for (const auto& r : recent_) rows.push_back(r.second.row);
        rows.insert(rows.end(), calls.begin(), calls.end());
        if (ok && !rows.empty()) {
            kept.rows = call_params(rows, options_.name);
            ok = queued(send(pg_sql::UPSERT_CALLS, kept.rows), calls_step);
        }
        if (ok && !claims.empty()) {
            kept.frames = claim_params(claims, options_.resubmit_window_s);
            ok = queued(send(pg_sql::INSERT_CLAIMS, kept.frames), claims_step);
        }
        if (ok && check_stale) {
            kept.close = close_params(utc_now_text(), true);
            ok = queued(send(pg_sql::CLOSE_ABANDONED, kept.close), close_step);
        }
        ok = ok && queued(send_sql("COMMIT"), commit);
        if (ok && refill) {
            kept.count.text(std::to_string(NUMBERS_AT_ONCE));
            ok = queued(send(pg_sql::CALL_NUMBERS, kept.count), numbers);
        }
        return ok && PQpipelineSync(conn_) == 1;
    }

    Sent send_batch(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) {
        bool check_stale = Clock::now() >= next_stale_check_;
        bool refill = pool_size() < NUMBERS_AT_ONCE / 2;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.commit_timeout_ms);
        timed_out_ = false;
        if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1) return broken(error);
        std::vector<Step> steps;
        Params kept;
        if (!queue_batch(calls, claims, check_stale, refill, steps, kept)) return broken(error);
        bool committed = false, failed = false, lease_held = true;
        std::vector<Missing> missing;
        for (Step step : steps) {
            if (!arrived(deadline)) return broken(error);
            Result r(PQgetResult(conn_));
            if (!r.r) return broken(error);
            if (step == lease_step && r.state_is(SQLSTATE_DIVISION_BY_ZERO)) lease_held = false;
            if (!r.ok() && !failed) failed = !fail_result(r, error, "commit failed");
            if (step == commit) committed = r.ok() && std::strcmp(PQcmdStatus(r.r), "COMMIT") == 0;
            if (step == calls_step && r.ok()) missing_of(r, missing);
            if (step == numbers && r.ok()) add_numbers(r);
            if (!arrived(deadline)) return broken(error);
            Result end(PQgetResult(conn_));   // each statement's results end with a null
        }
        if (!arrived(deadline)) return broken(error);
        Result sync(PQgetResult(conn_));
        if (!sync.r || PQresultStatus(sync.r) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1 || PQsetnonblocking(conn_, 0) != 0)
            return broken(error);
        if (!lease_held) return lose_name(error);
        if (!committed) {
            if (PQtransactionStatus(conn_) != PQTRANS_IDLE) exec("ROLLBACK", error);
            if (error.empty()) error = "commit failed";
            return Sent::failed;
        }
        if (check_stale) next_stale_check_ = Clock::now() + STALE_CHECK_EVERY;
        recheck_ = false;
        report_missing(missing);
        return Sent::ok;
    }

    // Another receiver took the name while this one was away: what it holds is that one's now.
    Sent lose_name(std::string& error) {
        name_lost_ = true;
        error = name_held();
        say(true, "store: " + error + "; this receiver takes no more calls and stops");
        return Sent::failed;
    }

    void missing_of(const Result& r, std::vector<Missing>& out) {
        for (int i = 0; i < PQntuples(r.r); ++i)
            if (r.number(i, 2) > 0) out.push_back(Missing{r.number(i, 0), r.text(i, 1), static_cast<int>(r.number(i, 2))});
    }

    // Each call's difference reported once, and again only when it grows.
    void report_missing(const std::vector<Missing>& missing) {
        for (const Missing& m : missing) {
            int& seen = reported_[m.call];
            if (m.count <= seen) continue;
            count_acknowledged_not_stored(m.count - seen);
            seen = m.count;
            say(true, "call " + std::to_string(m.call) + " from " + m.caller + ": " + std::to_string(m.count) +
                          " acknowledged claim(s) are not in the store (lost by the database, as in a failover to a standby"
                          " that had not received them); the call is recorded as not complete");
        }
        while (reported_.size() > RECHECK_MOST) reported_.erase(reported_.begin());
    }

    // The pipeline broke off or the commit did not return in time: whether the COMMIT ran, only
    // a read-back on a fresh connection tells.
    Sent broken(std::string& error) {
        if (timed_out_)
            error = "commit failed: no answer within --commit-timeout (" + std::to_string(options_.commit_timeout_ms) + " ms)";
        else fail(error, "commit failed");
        return Sent::unknown;
    }

    // `what`: the step, in front of the server's message; nullptr: the message alone.
    bool fail_result(const Result& r, std::string& error, const char* what) {
        error = (what ? std::string(what) + ": " : std::string()) + first_line(r.r ? PQresultErrorMessage(r.r) : PQerrorMessage(conn_));
        if (r.state_is(SQLSTATE_NO_PRIVILEGE)) error += privilege_hint(error, conn_ ? PQuser(conn_) : nullptr, options_.create);
        error = secrets_masked(error, options_.path);
        return false;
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
        Result r(PQexecParams(conn_, pg_sql::CLOSE_ABANDONED, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail_result(r, error, "cannot close abandoned calls"), -1;
        return std::atoi(PQcmdTuples(r.r));
    }

    bool run(const char* sql, PgParams& p, std::string& error) {
        Result r(PQexecParams(conn_, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
        return r.ok() || fail_result(r, error, nullptr);
    }

    bool refill_numbers(std::string& error) {
        PgParams p;
        p.text(std::to_string(NUMBERS_AT_ONCE));
        Result r(PQexecParams(conn_, pg_sql::CALL_NUMBERS, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) return fail_result(r, error, "cannot take call numbers");
        add_numbers(r);
        return true;
    }

    // Used for numbers from a batch and from refill_numbers() alike; new ones join the back of the
    // queue while pooled_number() takes from the front.
    void add_numbers(const Result& r) {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        for (int i = 0; i < PQntuples(r.r); ++i) pool_.push_back(r.number(i, 0));
    }

    // -1 stands for an empty pool, which is why next_call_id() accepts only numbers above 0.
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
        return r.ok() || fail_result(r, error, nullptr);
    }

    bool roll_back(const std::string&) {   // the error is the one that made it roll back
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }

    bool fail(std::string& error, const char* what) {
        error = secrets_masked(std::string(what) + ": " + first_line(conn_ ? PQerrorMessage(conn_) : "out of memory"), options_.path);
        return false;
    }

    struct Recent {
        Clock::time_point at;
        CallRow row;
    };

    StoreOptions options_;
    std::string holder_;
    PGconn* conn_ = nullptr;
    std::mutex mutex_;   // the connection: the commit thread, and a loop short of call numbers
    std::mutex pool_mutex_;
    std::deque<int64_t> pool_;
    std::vector<ClaimRow> doubt_;
    std::map<int64_t, Recent> recent_;   // by call number, which grows with time
    std::map<int64_t, int> reported_;
    std::string down_reason_;
    Clock::time_point next_attempt_{}, next_stale_check_{}, last_attempt_{};
    Clock::duration backoff_ = FIRST_BACKOFF;
    std::atomic<bool> hurried_{false}, name_lost_{false};
    bool synchronous_ = false, recheck_ = false, timed_out_ = false;
};
}  // namespace

std::unique_ptr<Store> open_postgres_store(const StoreOptions& options, std::string& error) {
    auto store = std::make_unique<PostgresStore>();
    // On failure the half-opened store is destroyed here, which closes its connection.
    if (!store->open(options, error)) return nullptr;
    return store;
}
