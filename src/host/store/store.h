// src/host/store/store.h — where the receiver keeps its calls and the claims it acknowledged. An
// interface, so that a receiver can be pointed at another database than the embedded one; no SQL
// is spoken outside the room.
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
};

struct ClaimRow {
    int64_t call = 0;
    ClaimFrame frame;
    char received[32] = {};   // ISO 8601 UTC with milliseconds
};

// Which calls a read gives: those started at or after `since` (ISO 8601, any prefix of the
// store's form, compared as text), of one outcome where `outcome_given`.
struct CallFilter {
    std::string since;
    bool outcome_given = false;
    Outcome outcome = Outcome::open;
};

class Store {
public:
    virtual ~Store() = default;
    // Every call row written (inserted or updated) and every claim added in one transaction,
    // durable on disk when this returns true; on false nothing of it was kept.
    virtual bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) = 0;
    virtual int64_t last_call_id() = 0;   // -1 when it cannot be read
    // Calls that a receiver left open when it stopped are ended as cut off; returns how many.
    virtual int close_abandoned(const std::string& now, std::string& error) = 0;
    // The operator's reads, one row at a time in order, nothing kept between rows, so that a
    // store of any size is read in constant memory. A visitor that returns false stops the read
    // (without an error).
    virtual bool each_call(const CallFilter& filter, const std::function<bool(const CallRow&)>& visit, std::string& error) = 0;
    virtual bool each_claim(int64_t call, const std::function<bool(const ClaimRow&)>& visit, std::string& error) = 0;   // call 0: every call's
    // The same, gathered: for tests and small stores.
    virtual bool calls(std::vector<CallRow>& out, std::string& error);
    virtual bool claims(int64_t call, std::vector<ClaimRow>& out, std::string& error);
};

struct StoreOptions {
    std::string path;
    bool create = true;          // serve: creates the file (mode 0600) and holds it alone; false: the operator's verbs,
                                 // read-only, leaving the file and its folder as they were
    const char* vfs = nullptr;   // SQLite's VFS by name; tests put a failing disk there
};
std::unique_ptr<Store> open_sqlite_store(const StoreOptions& options, std::string& error);

// An online copy of a live SQLite store into `to` (mode 0600, one self-contained file), checked
// whole before it replaces `to`; nothing is left at `to` when it fails.
bool backup_sqlite_store(const std::string& from, const std::string& to, std::string& error);

std::string utc_now_text();               // ISO 8601 UTC with milliseconds, as the store keeps times
void utc_now_text(char* out, size_t size);
