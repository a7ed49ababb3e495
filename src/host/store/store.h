// src/host/store/store.h — where the receiver keeps its calls and the claims it acknowledged. An
// interface, so that a receiver can be pointed at another database than the embedded one; no SQL
// is spoken outside the room.
#pragma once
#include <cstdint>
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
    // Read back: stored, but the call's record shows no ACK for it (the call ended, or the
    // receiver died, before it left), so the program will send the line again in a later call.
    bool unacknowledged = false;
};

class Store {
public:
    virtual ~Store() = default;
    // Every call row written (inserted or updated) and every claim added in one transaction,
    // durable on disk when this returns true; on false nothing of it was kept.
    virtual bool write(const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::string& error) = 0;
    virtual int64_t last_call_id() = 0;   // -1 when it cannot be read
    // Calls that a receiver left open when it died are ended as cut off, their counts taken again
    // from what is on record (the frames and possible resends stored; the ACKs and NAKs that the
    // last row written during the call had seen); returns how many.
    virtual int close_abandoned(const std::string& now, std::string& error) = 0;
    virtual bool calls(std::vector<CallRow>& out, std::string& error) = 0;
    virtual bool claims(int64_t call, std::vector<ClaimRow>& out, std::string& error) = 0;
};

struct StoreOptions {
    std::string path;
    bool create = true;          // serve: creates the file (mode 0600) and holds it alone; false: the operator's verbs
    const char* vfs = nullptr;   // SQLite's VFS by name; tests put a failing disk there
};
std::unique_ptr<Store> open_sqlite_store(const StoreOptions& options, std::string& error);

std::string utc_now_text();               // ISO 8601 UTC with milliseconds, as the store keeps times
void utc_now_text(char* out, size_t size);
