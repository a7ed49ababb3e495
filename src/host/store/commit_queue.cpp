// src/host/store/commit_queue.cpp — the commit thread.
#include "host/store/commit_queue.h"

CommitQueue::CommitQueue(Store& store, std::function<void()> done) : store_(store), done_(std::move(done)) {
    thread_ = std::thread([this] { run(); });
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

void CommitQueue::claim(uint64_t token, const ClaimRow& row) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        claims_.push_back(row);
        tokens_.push_back(token);
        ++queued_;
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

CommitStats CommitQueue::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void CommitQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !calls_.empty() || !claims_.empty(); });
        if (calls_.empty() && claims_.empty()) return;   // stopping, and nothing left
        // The swap keeps both sides' capacity: no allocation once the load has been met.
        writing_calls_.swap(calls_);
        writing_claims_.swap(claims_);
        writing_tokens_.swap(tokens_);
        lock.unlock();
        std::string error;
        bool ok = store_.write(writing_calls_, writing_claims_, error);
        lock.lock();
        for (uint64_t token : writing_tokens_) results_.push_back(CommitResult{token, ok});
        if (!ok) error_ = error;
        ++stats_.batches;
        stats_.claims += writing_claims_.size();
        if (!ok) stats_.failed += writing_claims_.size();
        finished_ += writing_calls_.size() + writing_claims_.size();
        writing_calls_.clear();
        writing_claims_.clear();
        writing_tokens_.clear();
        written_.notify_all();
        lock.unlock();
        if (done_) done_();
        lock.lock();
    }
}
