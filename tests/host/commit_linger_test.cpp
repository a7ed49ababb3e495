// tests/host/commit_linger_test.cpp — a small batch waits a few ms for more claims while no
// answer is near, and never when one is: fewer commits a claim, no ACK later for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "host/host_frames.h"
#include "host/store/commit_queue.h"
#include "support/scratch_dir.h"

namespace {
using std::chrono::milliseconds;
using Time = CommitClock::time_point;

TEST(CommitLinger, ASmallBatchWaitsOnlyWhileTheEarliestAnswerLeavesTimeToWriteIt) {
    Time now = CommitClock::now();
    struct Case {
        const char* what;
        milliseconds due_in;
        size_t claims;
        Time expected;
    } cases[] = {
        {"answer far off: the whole linger", milliseconds(200), 1, now + LINGER},
        {"answer near: up to the allowance before it", COMMIT_ALLOWANCE + milliseconds(2), 1, now + milliseconds(2)},
        {"answer within the allowance: written now", COMMIT_ALLOWANCE, 1, now},
        {"answer delay 0: written now", milliseconds(0), 1, now},
        {"answer overdue: written now", milliseconds(-5), 1, now},
        {"a batch already large: written now", milliseconds(200), SMALL_BATCH, now},
        {"nothing to wait for: written now", milliseconds(200), 0, now},
    };
    for (const Case& c : cases) EXPECT_EQ(linger_until(now, now + c.due_in, c.claims), c.expected) << c.what;
}

// The same stream of claims, two each half ms, into a real store: with answers far off the
// commits gather several claims each; with answers due at once every claim is written as soon as
// the thread is free. `answer_in` is the first claim's of a pair, `then_in` the second's.
uint64_t batches_for(Store& store, int64_t call, milliseconds answer_in, milliseconds then_in) {
    CommitQueue queue(store, nullptr);
    CallRow row;
    row.id = call;
    row.listener = "tcp://127.0.0.1:7000";
    row.peer = "127.0.0.1:5000";
    row.started = utc_now_text();
    queue.call(row);
    queue.flush();
    uint64_t before = queue.stats().batches;
    constexpr int CLAIMS = 400;
    for (int i = 1; i <= CLAIMS; ++i) {
        ClaimRow c;
        c.call = call;
        std::string f = frame_of("CLAIM " + std::to_string(i));
        c.frame.sequence = i;
        std::memcpy(c.frame.data, f.data(), FRAME_DATA_BYTES);
        c.frame.lrc = static_cast<uint8_t>(f[FRAME_LRC_AT]);
        utc_now_text(c.received, sizeof c.received);
        milliseconds in = i % 2 == 1 ? answer_in : then_in;
        queue.claim(static_cast<uint64_t>(i), c, (CommitClock::now() + in).time_since_epoch().count());
        if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    queue.flush();
    EXPECT_EQ(queue.stats().claims, static_cast<uint64_t>(CLAIMS));
    return queue.stats().batches - before;
}

TEST(CommitLinger, ClaimsWhoseAnswersAreFarOffShareCommitsAndThoseDueNowDoNot) {
    ScratchDir dir;
    std::string error;
    auto store = open_store(StoreOptions{dir.file("claims.db")}, error);
    ASSERT_TRUE(store) << error;
    milliseconds far_off(200), now(0);
    uint64_t far = batches_for(*store, 1, far_off, far_off);
    uint64_t due_now = batches_for(*store, 2, now, now);
    uint64_t one_due_now = batches_for(*store, 3, now, far_off);   // the later claim's answer is far off
    EXPECT_LE(far * 2, due_now) << far << " commits with answers 200 ms off, " << due_now << " with answers due now";
    EXPECT_LE(far * 2, one_due_now) << far << " commits with answers 200 ms off, " << one_due_now << " with one of each pair due now";
}
}  // namespace
