// src/host/serve/admission.h — who gets a slot: the calls up at once, a caller's share of them
// (by its TLS subject where it showed one, else by its address), and the count of those turned
// away. A refusal costs a counter, never a row in the store nor a log line of its own: a flood of
// strangers must not write what is meant for callers. Shared by every loop.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/call/call.h"
#include "host/serve/log.h"

// Each refusal is counted here alone, by the word the metrics and the log give it.
enum class Refusal {
    max_calls,            // at the limit of calls at once
    peer_share,           // over the caller's share
    handshake_failed,
    handshake_timeout,
    first_byte_timeout,   // connected, and not a byte in time
    store_failing,
    proxy_untrusted,      // a connection for a PROXY listener from no balancer named
    proxy_invalid,        // the balancer's header missing or malformed
    proxy_unexpected,     // a PROXY header where none is expected
    count
};
const char* refusal_name(Refusal why);

class Admission {
public:
    Admission(int most_calls, int most_per_peer);

    // A slot for a new connection from `peer`; false (and counted) when there is none.
    bool admit(const std::string& peer);
    // The caller named itself (its certificate's subject): its share is counted by that name
    // from now on. False when that name already holds its share: the slot is given back then.
    bool rename(const std::string& from, const std::string& to);
    void release(const std::string& peer);
    int up() const { return up_.load(std::memory_order_relaxed); }

    void refused(Refusal why);
    // Logs what was refused since the last report, at most once a second, with the counts.
    void report(Log& log, TimeNs now);
    uint64_t refusals() const { return refused_total_.load(std::memory_order_relaxed); }

private:
    const int most_calls_, most_per_peer_;
    std::atomic<int> up_{0};
    std::mutex mutex_;
    std::unordered_map<std::string, int> per_peer_;
    std::atomic<uint64_t> refused_[static_cast<int>(Refusal::count)] = {};
    std::atomic<uint64_t> refused_total_{0};
    std::atomic<TimeNs> last_report_{0};
};

// Says yes at most once an interval for each key (a source's address): a line a flood cannot
// multiply. Keeps at most a bounded number of keys.
class OncePer {
public:
    explicit OncePer(TimeNs interval) : interval_(interval) {}
    bool due(const std::string& key, TimeNs now);

private:
    const TimeNs interval_;
    std::mutex mutex_;
    std::unordered_map<std::string, TimeNs> last_;
};
