// src/host/store/commit_queue.h — group commit: the event loop queues claims and call rows, one
// thread writes whatever has gathered as one durable transaction, and reports back. While one
// sync runs, the frames of every other call gather for the next, so a thousand calls need a
// few syncs a second, not a thousand, and the loop never waits on the disk.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/store/store.h"

struct CommitResult {
    uint64_t token;   // the caller's name for the claim
    bool ok;          // durable on disk; false: not kept
};

// A claim's ACK falls due a while after its frame (the answer delay). A commit that waits a few
// ms for the claims arriving meanwhile costs no ACK its time and divides the bytes and syncs a
// claim; it never waits past what would leave the earliest answer too little time to be written.
using CommitClock = std::chrono::steady_clock;   // CLOCK_MONOTONIC, as the loop's times
constexpr size_t SMALL_BATCH = 32;                // this many claims gathered: written at once
constexpr std::chrono::milliseconds LINGER{4};    // the longest a small batch waits for more
constexpr std::chrono::milliseconds COMMIT_ALLOWANCE{10};   // kept for the commit itself
// Until when a batch of `claims` whose earliest answer is due at `earliest_due` waits for more.
CommitClock::time_point linger_until(CommitClock::time_point now, CommitClock::time_point earliest_due, size_t claims);

struct CommitStats {
    uint64_t batches = 0;
    uint64_t claims = 0;
    uint64_t failed = 0;
};

class CommitQueue {
public:
    // `done` runs on the commit thread after each batch (the loop's wake-up).
    CommitQueue(Store& store, std::function<void()> done);
    ~CommitQueue();   // writes what is queued, then stops
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    void call(const CallRow& row);
    // `answer_due`: when its ACK is owed, the loop's monotonic nanoseconds (0: now).
    void claim(uint64_t token, const ClaimRow& row, int64_t answer_due = 0);
    // What has been written since the last look; `error` the cause of the last failed batch.
    void take_results(std::vector<CommitResult>& out, std::string& error);
    void flush();   // waits until everything queued so far has been written or has failed
    void poke();    // a call came while the store fails: try it now rather than at the next retry
    // The last batch failed and none has been written since: the disk takes nothing now.
    bool failing() const;
    CommitStats stats() const;

private:
    void run();
    void keep_for_retry();
    void linger_for_more(std::unique_lock<std::mutex>& lock);

    Store& store_;
    std::function<void()> done_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, written_;
    std::vector<CallRow> calls_, writing_calls_;
    std::vector<CallRow> retry_calls_;   // rows of a failed batch, written again with the next one
    std::vector<ClaimRow> claims_, writing_claims_;
    std::vector<uint64_t> tokens_, writing_tokens_;
    CommitClock::time_point earliest_due_ = CommitClock::time_point::max();   // of claims_
    std::vector<CommitResult> results_;
    std::string error_;
    uint64_t queued_ = 0, finished_ = 0;
    CommitStats stats_;
    bool stopping_ = false, failing_ = false, poked_ = false;
    std::thread thread_;
};
