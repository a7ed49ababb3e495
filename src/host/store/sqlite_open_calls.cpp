// src/host/store/sqlite_open_calls.cpp — the open calls' claims in memory, and the look for an
// earlier equal claim of the same caller.
#include "host/store/sqlite_open_calls.h"

#include <algorithm>

// The hash is also stored in claim_index, so changing this function would stop new claims from
// matching those already on file.
uint64_t claim_hash(const uint8_t* data) {   // FNV-1a; a match is confirmed on the stored bytes
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < FRAME_DATA_BYTES; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

OpenCall* OpenCalls::find(int64_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : &it->second;
}

// The reference stays good while other calls come and go, since an unordered_map never moves its
// elements; close or clear ends it.
OpenCall& OpenCalls::open(int64_t id, const std::string& caller, const std::string& started) {
    OpenCall& call = calls_[id];
    call.id = id;
    call.caller = caller;
    call.started = started;
    by_caller_.emplace(caller, id);
    return call;
}

namespace {
// Starts compare as text, so the order is right only if text order is time order. With equal
// starts, call 9 precedes call 7, and within call 9 sequence 2 precedes 5.
bool later_first(const EarlierClaim& a, const EarlierClaim& b) {
    if (a.started != b.started) return a.started > b.started;
    if (a.call != b.call) return a.call > b.call;
    return a.sequence < b.sequence;
}
}  // namespace

// Gathers from two places: claims of ended calls, copied into `call.earlier`, and claims of the
// caller's calls still open, read in place.
void OpenCalls::candidates(const OpenCall& call, uint64_t hash, std::vector<EarlierClaim>& out) const {
    out.clear();
    auto untaken = [&call](int64_t id, int sequence) { return call.matched.count({id, sequence}) == 0; };
    for (auto [it, end] = call.earlier.equal_range(hash); it != end; ++it)
        if (untaken(it->second.call, it->second.sequence)) out.push_back(it->second);
    // The caller's other calls still up (a call cut at its end, not yet timed out here).
    for (auto [it, end] = by_caller_.equal_range(call.caller); it != end; ++it) {
        if (it->second == call.id) continue;
        const OpenCall& other = calls_.at(it->second);
        for (auto [c, last] = other.by_hash.equal_range(hash); c != last; ++c) {
            const OwnClaim& own = other.claims[c->second];
            if (untaken(other.id, own.sequence)) out.push_back(EarlierClaim{other.id, own.sequence, own.row, false, other.started});
        }
    }
    std::sort(out.begin(), out.end(), later_first);
}

void OpenCalls::add(OpenCall& call, uint64_t hash, const OwnClaim& claim, const EarlierClaim* earlier, bool possible_resend) {
    if (call.first_row == 0) call.first_row = claim.row;
    // Taken before the push_back, the size is the new claim's index: with three claims held, it is
    // 3.
    call.by_hash.emplace(hash, call.claims.size());
    call.claims.push_back(claim);
    if (possible_resend) ++call.possible_resends;
    if (!earlier) return;
    // Keeps this earlier claim out of later candidates, so two equal claims in one call match two
    // different earlier ones.
    call.matched.insert({earlier->call, earlier->sequence});
    ++(earlier->complete ? call.already_received : call.resubmitted);
}

void OpenCalls::close(int64_t id, bool complete) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    OpenCall& ended = it->second;
    for (auto [c, end] = by_caller_.equal_range(ended.caller); c != end;) {
        if (c->second == id) {
            c = by_caller_.erase(c);
            continue;
        }
        OpenCall& other = calls_.at(c->second);
        // A call that has not read its earlier claims yet gets none here; that read is to bring
        // them, and they would be listed twice.
        if (other.earlier_read)
            for (const auto& [hash, at] : ended.by_hash) {
                const OwnClaim& own = ended.claims[at];
                other.earlier.emplace(hash, EarlierClaim{id, own.sequence, own.row, complete, ended.started});
            }
        ++c;
    }
    // Erased last, because the loop reads `ended` throughout.
    calls_.erase(it);
}

std::vector<int64_t> OpenCalls::ids() const {
    std::vector<int64_t> out;
    for (const auto& entry : calls_) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
}

// Every pointer or reference from find and open dangles after this.
void OpenCalls::clear() {
    calls_.clear();
    by_caller_.clear();
}
