// src/host/serve/admission.cpp — slots, shares and the tally of refusals.
#include "host/serve/admission.h"

#include <string>

#include "host/metrics/metrics.h"

namespace {
// Hands out call slots under a total limit and a per-peer limit, and counts what it turns away.
// The total is an atomic reserved before it is checked, while the per-peer map is guarded by a
// mutex. A successful admit must be paired with one release under the name the call is then
// counted by, which rename may have changed. Refusals gather in per-reason counters until report
// takes and clears them, while a separate total keeps growing.
constexpr TimeNs REPORT_EVERY = NS_PER_SECOND;
constexpr size_t ONCE_PER_MOST_KEYS = 4096;
}

const char* refusal_name(Refusal why) {
    switch (why) {
    case Refusal::max_calls: return "max_calls";
    case Refusal::peer_share: return "peer_share";
    case Refusal::handshake_failed: return "handshake_failed";
    case Refusal::handshake_timeout: return "handshake_timeout";
    case Refusal::first_byte_timeout: return "first_byte_timeout";
    case Refusal::store_failing: return "store_failing";
    case Refusal::proxy_untrusted: return "proxy_untrusted";
    case Refusal::proxy_invalid: return "proxy_invalid";
    case Refusal::proxy_unexpected: return "proxy_unexpected";
    case Refusal::count: break;
    }
    return "?";
}

Admission::Admission(int most_calls, int most_per_peer) : most_calls_(most_calls), most_per_peer_(most_per_peer) {
    // Registers each name under the index that refused later passes to count_refused. `count` must
    // stay last in the enum, as it bounds this loop and sizes the array.
    for (int i = 0; i < static_cast<int>(Refusal::count); ++i) name_refusal(i, refusal_name(static_cast<Refusal>(i)));
}

bool Admission::admit(const std::string& peer) {
    // fetch_add gives the value before the addition: with a limit of 2, callers seeing 0 and 1
    // pass, and one seeing 2 undoes its addition.
    if (up_.fetch_add(1, std::memory_order_relaxed) >= most_calls_) {
        up_.fetch_sub(1, std::memory_order_relaxed);
        refused(Refusal::max_calls);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int& held = per_peer_[peer];
    if (held >= most_per_peer_) {
        // The lookup above creates a missing entry. With a share of 0 it would otherwise stay in
        // the map for every peer refused.
        if (held == 0) per_peer_.erase(peer);
        up_.fetch_sub(1, std::memory_order_relaxed);
        refused(Refusal::peer_share);
        return false;
    }
    ++held;
    count_calls_up(+1);
    return true;
}

bool Admission::rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto old = per_peer_.find(from);
    // The old share is given up first, so renaming to the same name succeeds even at a full share.
    if (old != per_peer_.end() && --old->second <= 0) per_peer_.erase(old);
    int& held = per_peer_[to];
    if (held < most_per_peer_) {
        ++held;
        return true;
    }
    // The slot is already returned here, so the caller must not call release after false.
    up_.fetch_sub(1, std::memory_order_relaxed);
    count_calls_up(-1);
    refused(Refusal::peer_share);
    return false;
}

void Admission::release(const std::string& peer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = per_peer_.find(peer);
        if (found != per_peer_.end() && --found->second <= 0) per_peer_.erase(found);
    }
    up_.fetch_sub(1, std::memory_order_relaxed);
    count_calls_up(-1);
}

void Admission::refused(Refusal why) {
    refused_[static_cast<int>(why)].fetch_add(1, std::memory_order_relaxed);
    refused_total_.fetch_add(1, std::memory_order_relaxed);
    count_refused(static_cast<int>(why));
}

void Admission::report(Log& log, TimeNs now) {
    TimeNs last = last_report_.load(std::memory_order_relaxed);
    // Loops may arrive together; the exchange lets one of them through for the interval, and the
    // others return.
    if (now - last < REPORT_EVERY || !last_report_.compare_exchange_strong(last, now)) return;
    std::string text;
    for (int i = 0; i < static_cast<int>(Refusal::count); ++i) {
        // Reading and clearing in one step loses no refusal counted meanwhile: it goes into the
        // next report.
        uint64_t n = refused_[i].exchange(0, std::memory_order_relaxed);
        if (n == 0) continue;
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + refusal_name(static_cast<Refusal>(i));
    }
    if (!text.empty()) log.line("refused (not recorded): %s", text.c_str());
}

bool OncePer::due(const std::string& key, TimeNs now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired keys are swept out only once the map is full, which spares the usual call a full
    // pass.
    if (last_.size() >= ONCE_PER_MOST_KEYS)
        for (auto it = last_.begin(); it != last_.end();) it = now - it->second >= interval_ ? last_.erase(it) : std::next(it);
    auto found = last_.find(key);
    // A no leaves the stored time alone, so a key asked about constantly still gets its yes: with
    // an interval of 10, times 0, 5 and 10 give yes, no, yes.
    if (found != last_.end() && now - found->second < interval_) return false;
    if (found == last_.end() && last_.size() >= ONCE_PER_MOST_KEYS) return false;   // a flood of sources: said for the first ones
    last_[key] = now;
    return true;
}
