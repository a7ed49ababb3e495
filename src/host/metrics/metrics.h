// src/host/metrics/metrics.h — what the receiver counts for its operators, and the small HTTP
// server that shows it: GET /metrics in the Prometheus text format, GET /healthz for balancers
// and the service manager. One set of counters for the process, updated from the loop and the
// commit thread (atomics), read by the metrics thread; none of it waits on anything.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "host/call/call.h"

void count_call_ended(Outcome outcome, const CallCounts& counts);
void count_probe();              // a connection that closed before its first byte
// Callers turned away before they were calls, by why (at the limit, over a share, ...): each
// kind named once at the start, so that its series shows from the first scrape.
constexpr int MOST_REFUSAL_KINDS = 16;
void name_refusal(int kind, const char* why);
void count_refused(int kind);
// By steps, never by a value read earlier: loops that take and give back slots at once cannot
// leave a stale figure.
void count_calls_up(int step);
// A commit of `frames` claims (and any rows) that took `took` to return; a failed one marks
// the store as failing, with `error`, until one succeeds.
void count_commit(TimeNs took, size_t frames, bool ok, const std::string& error);
// A shared store's: standbys that confirm each commit (0: a failover may lose ACKed claims),
// and claims acknowledged that it found it does not hold.
void set_synchronous_standbys(int standbys);
void count_acknowledged_not_stored(int claims);

// What the Prometheus client libraries call the process's own metrics.
struct ProcessFigures {
    double start_time_seconds = 0;   // since the epoch
    double cpu_seconds = 0;          // user and system
    double resident_bytes = 0;
    int open_fds = 0;
    double max_fds = 0;
};
bool process_figures(ProcessFigures& out);

std::string metrics_text();             // the Prometheus text exposition format, 0.0.4
bool store_healthy(std::string& why);   // why: the last failure's cause while it fails

class MetricsServer {
public:
    // Listens on tcp://ADDR:PORT (port 0: the system picks; `bound` says which) on a thread of
    // its own.
    static std::unique_ptr<MetricsServer> start(const std::string& url, std::string& bound, std::string& error);
    ~MetricsServer();   // stops the thread
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    struct Impl;

private:
    explicit MetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
