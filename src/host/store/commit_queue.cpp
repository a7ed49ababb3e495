// src/host/store/commit_queue.cpp — the commit thread.
#include "host/store/commit_queue.h"

#include <pthread.h>

#include <algorithm>

#include "host/metrics/metrics.h"

namespace {
// While the store fails, it is tried again this often when nothing new comes to carry a write:
// new calls are turned away meanwhile, so nothing else would find out it takes rows again.
constexpr std::chrono::seconds RETRY_EVERY{1};
}  // namespace

CommitQueue::CommitQueue(Store& store, std::function<void()> done) : store_(store), done_(std::move(done)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "commit");   // as top and the benchmark show it
        run();
    });
}

CommitQueue::~CommitQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void CommitQueue::call(const CallRow& row) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(row);
        ++queued_;
    }
    wake_.notify_one();
}

void CommitQueue::claim(uint64_t token, const ClaimRow& row, int64_t answer_due) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        earliest_due_ = std::min(earliest_due_, CommitClock::time_point(std::chrono::nanoseconds(answer_due)));
        claims_.push_back(row);
        tokens_.push_back(token);
        ++queued_;
    }
    wake_.notify_one();
}

void CommitQueue::poke() {
    store_.hurry();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failing_) return;
        poked_ = true;
    }
    wake_.notify_one();
}

void CommitQueue::take_results(std::vector<CommitResult>& out, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.insert(out.end(), results_.begin(), results_.end());
    results_.clear();
    error.swap(error_);
    error_.clear();
}

void CommitQueue::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t target = queued_;
    written_.wait(lock, [&] { return finished_ >= target; });
}

bool CommitQueue::failing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failing_;
}

CommitStats CommitQueue::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void CommitQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto fresh_or_stopping = [&] { return stopping_ || poked_ || !calls_.empty() || !claims_.empty(); };
        bool retrying = failing_ || !retry_calls_.empty();
        // An idle receiver still tells a shared store it is alive (and renews its name there),
        // so that its calls are not taken for a dead one's.
        std::chrono::milliseconds heartbeat_every{store_.heartbeat_every_ms()};
        wake_.wait_for(lock, retrying ? std::chrono::milliseconds(RETRY_EVERY) : heartbeat_every, fresh_or_stopping);
        poked_ = false;
        if (!retrying) linger_for_more(lock);
        bool nothing_fresh = calls_.empty() && claims_.empty();
        if (nothing_fresh && stopping_) return;
        // With nothing fresh: a retry, a probe of a store that failed, or a heartbeat.
        // Rows of a failed batch go first, so that the newer rows of the same calls win. The
        // swaps keep every side's capacity: no allocation once the load has been met.
        size_t retried = retry_calls_.size();
        writing_calls_.swap(retry_calls_);
        writing_calls_.insert(writing_calls_.end(), calls_.begin(), calls_.end());
        calls_.clear();
        writing_claims_.swap(claims_);
        writing_tokens_.swap(tokens_);
        earliest_due_ = CommitClock::time_point::max();
        uint64_t fresh = writing_calls_.size() - retried + writing_claims_.size();
        lock.unlock();
        std::string error;
        auto began = std::chrono::steady_clock::now();
        bool ok = store_.write(writing_calls_, writing_claims_, error);
        count_commit(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count(),
                     writing_claims_.size(), ok, error);
        lock.lock();
        for (uint64_t token : writing_tokens_) results_.push_back(CommitResult{token, ok});
        if (!writing_calls_.empty() || !writing_claims_.empty()) ++stats_.batches;
        stats_.claims += writing_claims_.size();
        failing_ = !ok;
        if (!ok) {
            error_ = error;
            stats_.failed += writing_claims_.size();
            keep_for_retry();
        }
        finished_ += fresh;
        writing_calls_.clear();
        writing_claims_.clear();
        writing_tokens_.clear();
        written_.notify_all();
        lock.unlock();
        if (done_) done_();
        lock.lock();
    }
}

CommitClock::time_point linger_until(CommitClock::time_point now, CommitClock::time_point earliest_due, size_t claims) {
    if (claims == 0 || claims >= SMALL_BATCH) return now;
    auto latest = earliest_due - COMMIT_ALLOWANCE;   // earliest_due is never near the clock's ends
    return latest <= now ? now : std::min(now + LINGER, latest);
}

// Each claim that comes meanwhile moves the end: a nearer answer shortens it, a full batch ends it.
void CommitQueue::linger_for_more(std::unique_lock<std::mutex>& lock) {
    auto longest = CommitClock::now() + LINGER;
    while (!stopping_) {
        auto now = CommitClock::now();
        auto until = std::min(linger_until(now, earliest_due_, claims_.size()), longest);
        if (until <= now) return;
        wake_.wait_until(lock, until);
    }
}

// A call's row is its record, not a promise to a caller: kept, the latest of each call, to be
// written with the next batch. The claims of the batch are not: their frames got no ACK.
void CommitQueue::keep_for_retry() {
    for (CallRow& row : writing_calls_) {
        bool replaced = false;
        for (CallRow& kept : retry_calls_)
            if (kept.id == row.id) {
                kept = row;
                replaced = true;
            }
        if (!replaced) retry_calls_.push_back(row);
    }
}
