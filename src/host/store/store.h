// src/host/store/store.h — where the receiver keeps its calls and the claims it acknowledged: one
// SQLite file, or a PostgreSQL database that several receivers share. Which one is the store's
// own business: open_store() reads it from the target, and no SQL is spoken outside the room.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/call/call.h"

struct CallRow {
    int64_t id = 0;
    std::string listener;   // tcp://ADDR:PORT or tls://ADDR:PORT, as given
    std::string peer;       // ADDR:PORT of the caller
    std::string subject;    // the client certificate's subject, where there was one
    std::string started;    // ISO 8601 UTC with milliseconds
    std::string ended;      // empty while the call is up
    Outcome outcome = Outcome::open;
    std::string reason;
    CallCounts counts;
    std::string receiver;   // the --name of the receiver that took it (read back only)
    int resubmitted = 0;    // claims stored as resubmissions (read back only)
    int already_received = 0;   // claims equal to one of an earlier complete call (read back only)
    // Claims the receiver acknowledged that the store does not hold (commits a failover lost);
    // the store finds it as it writes (read back only).
    int acknowledged_not_stored = 0;
};

struct ClaimRow {
    int64_t call = 0;
    ClaimFrame frame;
    char received[32] = {};   // ISO 8601 UTC with milliseconds
    // Read back only: the claim equals one the same caller sent in an earlier call (the latest
    // such call within the resubmission window); the store finds it as it writes. That call did
    // not complete (a resubmission), or did (`already_received`: the carrier has it already).
    int64_t resubmit_of_call = 0;
    int resubmit_of_sequence = 0;
    bool already_received = false;
    int call_acknowledged_not_stored = 0;   // read back only: its call's count of that name
    // Read back only: stored, but the call's record shows no ACK for it (the call ended, or the
    // receiver died, before it left), so the program will send the line again in a later call.
    bool unacknowledged = false;
};

// Which calls a read gives: those started at or after `since` (ISO 8601, any prefix of the
// store's form, compared as text), of one outcome where `outcome_given`.
struct CallFilter {
    std::string since;
    bool outcome_given = false;
    Outcome outcome = Outcome::open;
};

constexpr int HEARTBEAT_EVERY_S = 30;

class Store {
public:
    virtual ~Store() = default;
    // Every call row written (inserted or updated) and every claim added in one transaction,
    // durable on disk when this returns true; on false nothing of it was kept. Nothing to write
    // is a sign of life, and a probe of a database that was out of reach.
    virtual bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) = 0;
    // A number no call has had nor will have; -1 when none can be had now. From any thread.
    virtual int64_t next_call_id() = 0;
    // Calls that this receiver left open when it stopped, and those of receivers silent for
    // longer than stale_after, are ended as cut off, their counts taken again from what is on
    // record: the frames and possible resends stored, an ACK for every claim stored but the last
    // (whose ACK may not have left), the NAKs the last row written during the call had seen;
    // returns how many.
    virtual int close_abandoned(const std::string& now, std::string& error) = 0;
    // The operator's reads, one row at a time in order, nothing kept between rows, so that a
    // store of any size is read in constant memory. A visitor that returns false stops the read
    // (without an error).
    virtual bool each_call(const CallFilter& filter, const std::function<bool(const CallRow&)>& visit, std::string& error) = 0;
    virtual bool each_claim(int64_t call, const std::function<bool(const ClaimRow&)>& visit, std::string& error) = 0;   // call 0: every call's
    // A call came while the store fails: try it again soon rather than at the end of the back-off.
    virtual void hurry() {}
    // How often an idle receiver must be heard from (a shared store's lease is renewed with it).
    virtual int heartbeat_every_ms() const { return HEARTBEAT_EVERY_S * 1000; }
    // Another receiver holds this one's name: nothing more is written, the receiver must stop.
    virtual bool name_lost() const { return false; }
    // The same, gathered: for tests and small stores.
    bool calls(std::vector<CallRow>& out, std::string& error);
    bool claims(int64_t call, std::vector<ClaimRow>& out, std::string& error);
};

constexpr int DEFAULT_STALE_AFTER_S = 3600;
// A serving receiver is heard from with each commit and at least every HEARTBEAT_EVERY_S; a
// receiver is taken for dead only after several of them missed.
constexpr int STALE_AFTER_LEAST_S = 4 * HEARTBEAT_EVERY_S;
constexpr int DEFAULT_RESUBMIT_WINDOW_S = 7 * 86400;

constexpr int DEFAULT_LEASE_S = 30;
constexpr int LEASE_LEAST_S = 3;
constexpr int DEFAULT_COMMIT_TIMEOUT_MS = 5000;

struct StoreOptions {
    StoreOptions() = default;
    explicit StoreOptions(std::string target, bool serve = true, const char* test_vfs = nullptr)
        : path(std::move(target)), create(serve), vfs(test_vfs) {}

    std::string path;            // a file, sqlite:FILE, or a postgresql:// or postgres:// URI
    bool create = true;          // serve: creates the tables (a file mode 0600, held alone); false: the operator's verbs,
                                 // which only read (a file opened read-only, left as it was)
    const char* vfs = nullptr;   // SQLite's VFS by name; tests put a failing disk there
    std::string name;            // this receiver, in every call it takes
    int stale_after_s = DEFAULT_STALE_AFTER_S;
    int resubmit_window_s = DEFAULT_RESUBMIT_WINDOW_S;
    bool allow_async_commit = false;   // PostgreSQL's synchronous_commit=off accepted
    bool require_synchronous_standby = false;   // no write while no standby confirms commits
    int lease_seconds = DEFAULT_LEASE_S;        // the name is held this long past the last renewal
    int commit_timeout_ms = DEFAULT_COMMIT_TIMEOUT_MS;
    // What the store has to tell the operator, outside any write's result: at error or warning.
    std::function<void(bool error, const std::string& text)> report;
};
std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& error);
bool is_database_uri(const std::string& target);
std::string store_shown(const std::string& target);   // as logs show it: a URI's password left out
// Any text that may quote a connection string (libpq's messages do): every URI's password and
// every password= value masked, and the target's own password wherever it appears.
std::string secrets_masked(const std::string& text, const std::string& target);

// Who sent a call, as resubmissions are matched: the TLS client subject, else the address.
std::string caller_of(const CallRow& call);
std::string utc_text_before(int seconds);   // now less that many seconds, as the store keeps times

// An online copy of a live SQLite store into `to` (mode 0600, one self-contained file), checked
// whole before it replaces `to`; nothing is left at `to` when it fails.
bool backup_sqlite_store(const std::string& from, const std::string& to, std::string& error);

std::string utc_now_text();               // ISO 8601 UTC with milliseconds, as the store keeps times
void utc_now_text(char* out, size_t size);
