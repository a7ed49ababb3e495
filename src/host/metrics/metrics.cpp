// src/host/metrics/metrics.cpp — the counters and their exposition.
#include "host/metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#ifndef ZANTCOMM_VERSION
// Must be a string literal, because metrics_text pastes it between two others at compile time; a
// bare number would not compile there.
#define ZANTCOMM_VERSION "0"
#endif

namespace {
using Counter = std::atomic<uint64_t>;

// Seconds a commit takes: one sync on a fast disk is a fraction of a millisecond, on a slow one
// tens of milliseconds.
constexpr double LATENCY_BOUNDS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// Upper bounds, inclusive and ascending, as observe's search needs: a commit of 5 claims falls
// under 8, one of 8 does too.
constexpr double FRAMES_BOUNDS[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
constexpr size_t LATENCY_BUCKETS = sizeof LATENCY_BOUNDS / sizeof LATENCY_BOUNDS[0];
constexpr size_t FRAMES_BUCKETS = sizeof FRAMES_BOUNDS / sizeof FRAMES_BOUNDS[0];
// A refusal is counted once, in refused_total, never as a call.
constexpr Outcome ENDED[] = {Outcome::complete, Outcome::cut_off};
// The size of Counters::calls, whose slot i belongs to ENDED[i]; both the counting and the
// exposition walk the two together.
constexpr size_t OUTCOMES = sizeof ENDED / sizeof ENDED[0];

template <size_t N>
struct Histogram {
    // A reference, so the array must outlive the histogram; its type ties the number of bounds to
    // the number of buckets.
    const double (&bounds)[N];
    Counter buckets[N] = {};   // each bucket alone; the exposition adds them up
    Counter count{0};
    std::atomic<double> sum{0};

    // Finds the first bound not below the value: 0.003 s passes 0.0005, 0.001 and 0.0025 and lands
    // in the bucket of 0.005.
    void observe(double value) {
        size_t i = 0;
        while (i < N && value > bounds[i]) ++i;
        // A value above the last bound enters no bucket; it still shows under +Inf, which is
        // written from count.
        if (i < N) ++buckets[i];
        ++count;
        double seen = sum.load();
        // A failed exchange reloads `seen` with the current sum, so the next try adds to that and
        // no concurrent observation is lost.
        while (!sum.compare_exchange_weak(seen, seen + value)) {
        }
    }
};

struct Counters {
    Counter calls[OUTCOMES] = {};
    Counter frames_stored{0}, naks{0}, resends{0}, probes{0};
    Counter refused[MOST_REFUSAL_KINDS] = {};
    // Null until name_refusal sets it, and a kind without a name is left out of the exposition.
    // Only the pointer is kept, so the text must live as long as the process.
    std::atomic<const char*> refusal_names[MOST_REFUSAL_KINDS] = {};
    Counter commits_failed{0}, acknowledged_not_stored{0};
    std::atomic<int> synchronous_standbys{-1};   // -1: no shared store, not shown
    std::atomic<int> calls_up{0};
    Histogram<LATENCY_BUCKETS> latency{LATENCY_BOUNDS};
    Histogram<FRAMES_BUCKETS> frames{FRAMES_BOUNDS};
    std::atomic<bool> failing{false};
    // Guards `why` alone; `failing` is atomic so that it can be read without the lock.
    std::mutex why_mutex;
    std::string why;
};

// Built on first use, which C++ makes safe when several threads arrive at once.
Counters& counters() {
    static Counters c;
    return c;
}

std::string outcome_label(Outcome o) {
    std::string name = outcome_name(o);
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
}

// Call once per metric name, just before its samples: the text format wants a family's lines
// together under one header.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Callers pass exactly uint64_t or double: a plain int converts equally well to either overload
// and would be ambiguous, hence the casts below.
void sample(std::string& out, const std::string& name, uint64_t value) {
    out += name + " " + std::to_string(value) + "\n";
}

void sample(std::string& out, const std::string& name, double value) {
    char text[64];
    // 17 significant digits bring a double back exactly, so large figures such as an epoch time or
    // a byte count are not rounded.
    std::snprintf(text, sizeof text, "%.17g", value);
    out += name + " " + text + "\n";
}

void process_metrics(std::string& out) {
    ProcessFigures p;
    // Without figures the whole group is left out, rather than shown as zeros.
    if (!process_figures(p)) return;
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    sample(out, "process_start_time_seconds", p.start_time_seconds);
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", p.cpu_seconds);
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", p.resident_bytes);
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    // A negative count would wrap to a huge number in the unsigned cast, so it is shown as 0.
    sample(out, "process_open_fds", static_cast<uint64_t>(std::max(0, p.open_fds)));
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds", p.max_fds);
}

// Turns the separate buckets into the running totals the format asks for: buckets holding 2, 0 and
// 3 are written as 2, 2 and 5.
template <size_t N>
void histogram(std::string& out, const char* name, const char* help, const Histogram<N>& h) {
    family(out, name, "histogram", help);
    uint64_t below = 0;
    char bound[32];
    for (size_t i = 0; i < N; ++i) {
        below += h.buckets[i].load();
        std::snprintf(bound, sizeof bound, "%g", h.bounds[i]);
        sample(out, std::string(name) + "_bucket{le=\"" + bound + "\"}", below);
    }
    // Read once, so that the +Inf bucket and _count agree even if an observation arrives between
    // the two lines.
    uint64_t count = h.count.load();
    sample(out, std::string(name) + "_bucket{le=\"+Inf\"}", count);
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.9g", h.sum.load());
    out += std::string(name) + "_sum " + sum + "\n";
    sample(out, std::string(name) + "_count", count);
}
}  // namespace

// Call once per call, with its final totals. An outcome not in ENDED adds to no calls series,
// though its NAKs and resends still count.
void count_call_ended(Outcome outcome, const CallCounts& n) {
    Counters& c = counters();
    for (size_t i = 0; i < OUTCOMES; ++i)
        if (ENDED[i] == outcome) ++c.calls[i];
    c.naks += static_cast<uint64_t>(n.naks);
    c.resends += static_cast<uint64_t>(n.resends);
}

void count_probe() { ++counters().probes; }
void name_refusal(int kind, const char* why) {
    if (kind >= 0 && kind < MOST_REFUSAL_KINDS) counters().refusal_names[kind] = why;
}

// A kind out of range is ignored; one in range but not yet named is counted and shows once it has
// a name.
void count_refused(int kind) {
    if (kind >= 0 && kind < MOST_REFUSAL_KINDS) ++counters().refused[kind];
}
void count_calls_up(int step) { counters().calls_up += step; }

// A failed commit returns early, so the frames total and both histograms describe successful
// commits only.
void count_commit(TimeNs took, size_t frames, bool ok, const std::string& error) {
    Counters& c = counters();
    if (!ok) {
        ++c.commits_failed;
        std::lock_guard<std::mutex> hold(c.why_mutex);
        c.why = error.empty() ? "a commit failed" : error;
        // Set after `why` and under the lock, so a reader that sees the flag finds the cause
        // already written.
        c.failing = true;
        return;
    }
    // `why` keeps its old text, which store_healthy does not read while the flag is down.
    c.failing = false;
    c.frames_stored += frames;
    c.latency.observe(static_cast<double>(took) / static_cast<double>(NS_PER_SECOND));
    // A commit of rows without claims is timed but not entered here, where a 0 would fall in the
    // bucket of 1.
    if (frames > 0) c.frames.observe(static_cast<double>(frames));
}

// Any value from 0 up makes the gauge appear in the exposition; a negative one hides it.
void set_synchronous_standbys(int standbys) { counters().synchronous_standbys = standbys; }
void count_acknowledged_not_stored(int claims) { counters().acknowledged_not_stored += static_cast<uint64_t>(claims); }

bool store_healthy(std::string& why) {
    Counters& c = counters();
    // The usual, healthy path takes no lock and leaves the caller's `why` untouched.
    if (!c.failing) return true;
    std::lock_guard<std::mutex> hold(c.why_mutex);
    why = c.why;
    return false;
}

// Each figure is loaded on its own, not as one snapshot, so a scrape during a commit may show some
// of its counters raised and others not yet.
std::string metrics_text() {
    Counters& c = counters();
    std::string out;
    family(out, "zantcomm_host_build_info", "gauge", "Always 1; the receiver's version as a label.");
    sample(out, "zantcomm_host_build_info{version=\"" ZANTCOMM_VERSION "\"}", uint64_t{1});
    family(out, "zantcomm_host_calls_total", "counter", "Calls ended, by outcome.");
    for (size_t i = 0; i < OUTCOMES; ++i)
        sample(out, "zantcomm_host_calls_total{outcome=\"" + outcome_label(ENDED[i]) + "\"}", c.calls[i].load());
    family(out, "zantcomm_host_calls_up", "gauge", "Calls up now.");
    sample(out, "zantcomm_host_calls_up", static_cast<uint64_t>(std::max(0, c.calls_up.load())));
    family(out, "zantcomm_host_refused_total", "counter",
           "Connections turned away before they were calls (never recorded), by reason (see the manual).");
    for (int i = 0; i < MOST_REFUSAL_KINDS; ++i)
        if (const char* why = c.refusal_names[i].load())
            sample(out, std::string("zantcomm_host_refused_total{reason=\"") + why + "\"}", c.refused[i].load());
    family(out, "zantcomm_host_probes_total", "counter", "Connections that closed before their first byte (health checks); not recorded.");
    sample(out, "zantcomm_host_probes_total", c.probes.load());
    family(out, "zantcomm_host_frames_stored_total", "counter", "Claims committed to the store (each then answered ACK).");
    sample(out, "zantcomm_host_frames_stored_total", c.frames_stored.load());
    family(out, "zantcomm_host_naks_total", "counter", "NAKs sent, counted as each call ends.");
    sample(out, "zantcomm_host_naks_total", c.naks.load());
    family(out, "zantcomm_host_possible_resends_total", "counter", "Frames stored flagged as a possible resend, counted as each call ends.");
    sample(out, "zantcomm_host_possible_resends_total", c.resends.load());
    family(out, "zantcomm_host_commits_failed_total", "counter", "Commits the store refused.");
    sample(out, "zantcomm_host_commits_failed_total", c.commits_failed.load());
    family(out, "zantcomm_host_store_up", "gauge", "1 while the store takes writes, 0 while it fails.");
    sample(out, "zantcomm_host_store_up", uint64_t{c.failing ? 0u : 1u});
    family(out, "zantcomm_host_acknowledged_not_stored_total", "counter",
           "Claims acknowledged to a caller that the store was later found not to hold.");
    sample(out, "zantcomm_host_acknowledged_not_stored_total", c.acknowledged_not_stored.load());
    // Left out entirely without a shared store, since a 0 here would mean that no standby confirms
    // commits.
    if (c.synchronous_standbys >= 0) {
        family(out, "zantcomm_host_store_synchronous_standbys", "gauge", "Standbys that confirm each commit of the shared store.");
        sample(out, "zantcomm_host_store_synchronous_standbys", static_cast<uint64_t>(c.synchronous_standbys.load()));
    }
    histogram(out, "zantcomm_host_commit_seconds", "Time from a commit's start to its durable return.", c.latency);
    histogram(out, "zantcomm_host_frames_per_commit", "Claims carried by each commit that held any.", c.frames);
    process_metrics(out);
    return out;
}
