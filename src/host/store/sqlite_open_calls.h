// src/host/store/sqlite_open_calls.h — what the SQLite store keeps in memory of the calls it
// serves, so that a commit only appends: each open call's claims (their row numbers, by the hash
// of their data) and, once its first claim has come, the claims of its caller's earlier calls
// that a claim of it may equal. Private to the room; no SQL here.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/call/call.h"

uint64_t claim_hash(const uint8_t* data);   // of FRAME_DATA_BYTES bytes

struct OwnClaim {
    int sequence = 0;
    int64_t row = 0;   // the claim's rowid
    uint64_t hash = 0;
};

// An equal claim an earlier call holds, as the match takes it: the latest call first.
struct EarlierClaim {
    int64_t call = 0;
    int sequence = 0;
    int64_t row = 0;
    bool complete = false;   // that call completed: the carrier has the claim already
    std::string started;
};

struct OpenCall {
    int64_t id = 0;
    std::string caller, started;
    int64_t first_row = 0;   // 0: no claim yet
    bool earlier_read = false;
    std::vector<OwnClaim> claims;                      // in arrival order
    std::unordered_multimap<uint64_t, size_t> by_hash;   // into claims
    std::unordered_multimap<uint64_t, EarlierClaim> earlier;   // of the caller's calls that ended
    std::set<std::pair<int64_t, int>> matched;   // earlier claims a claim of this call took already
    int possible_resends = 0, resubmitted = 0, already_received = 0;
};

class OpenCalls {
public:
    OpenCall* find(int64_t id);
    OpenCall& open(int64_t id, const std::string& caller, const std::string& started);
    // The claims equal by hash to `hash` that a claim of `call` may be matched with, best first:
    // the latest call (by start, then number), then the lowest sequence; none taken already.
    void candidates(const OpenCall& call, uint64_t hash, std::vector<EarlierClaim>& out) const;
    void add(OpenCall& call, uint64_t hash, const OwnClaim& claim, const EarlierClaim* earlier, bool possible_resend);
    // The call ended: its claims become earlier claims of its caller's calls still open.
    void close(int64_t id, bool complete);
    std::vector<int64_t> ids() const;
    void clear();

private:
    std::unordered_map<int64_t, OpenCall> calls_;
    std::unordered_multimap<std::string, int64_t> by_caller_;
};
