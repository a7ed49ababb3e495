// tests/host/store_layout_test.cpp — the embedded store laid out by arrival: a commit appends,
// whatever the calls interleaved; each call's index comes when it ends; checkpoints are another
// thread's; what was in memory comes back from the file after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "host/full_disk.h"
#include "host/host_frames.h"
#include "host/postgres_rows.h"
#include "host/store/store.h"
#include "support/scratch_dir.h"

namespace {
constexpr long long PAGE_IN_WAL = 4096 + 24;   // a page and its frame header

std::string peer_of(int64_t id) { return "127." + std::to_string(id / 250 % 250) + "." + std::to_string(id % 250) + ".1:5000"; }

long long index_rows(const std::string& path, int64_t call) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    long long rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM claim_index WHERE call = ?1", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, call);
        if (sqlite3_step(s) == SQLITE_ROW) rows = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// Thousands of calls up at once, one claim each a commit, round after round: every claim lands
// at the end of the file, so a commit writes about one page to the WAL, not a page of each tree
// a claim is in; and the checkpoints that copy the WAL back are never the committing thread's.
TEST(SqliteLayout, ACommitAppendsAboutAPageAClaimWhateverTheCallsInterleavedAndNeverCheckpoints) {
    full_disk::install();
    ScratchDir dir;
    const std::string path = dir.file("claims.db");
    std::string error;
    auto store = open_store(StoreOptions{path, true, full_disk::NAME}, error);
    ASSERT_TRUE(store) << error;
    constexpr int CALLS = 3000, ROUNDS = 3;
    for (int64_t id = 1; id <= CALLS; ++id) ASSERT_TRUE(store->write({call_row(id, peer_of(id))}, {}, error)) << error;
    full_disk::main_bytes_here = 0;
    long long before = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        if (round == ROUNDS) before = full_disk::wal_bytes;
        for (int64_t id = 1; id <= CALLS; ++id)
            ASSERT_TRUE(store->write({}, {claim_row(id, round, "CLAIM " + std::to_string(id) + "." + std::to_string(round))}, error))
                << error;
    }
    double pages = static_cast<double>(full_disk::wal_bytes - before) / PAGE_IN_WAL / CALLS;
    EXPECT_LT(pages, 1.5) << "pages written to the WAL a claim";
    EXPECT_EQ(full_disk::main_bytes_here, 0) << "the committing thread wrote the file itself: a checkpoint inside a commit";
    EXPECT_EQ(index_rows(path, 7), 0) << "a call's index written while it is up";

    CallRow ended = call_row(7, peer_of(7));
    ended.outcome = Outcome::complete;
    ASSERT_TRUE(store->write({ended}, {}, error)) << error;
    EXPECT_EQ(index_rows(path, 7), ROUNDS) << "the call's index when it ended";
    for (int64_t id : {7, 8}) {   // through its index, and still up
        std::vector<ClaimRow> claims;
        ASSERT_TRUE(store->claims(id, claims, error)) << error;
        ASSERT_EQ(claims.size(), static_cast<size_t>(ROUNDS));
        for (int round = 1; round <= ROUNDS; ++round)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(claims[round - 1].frame.data), FRAME_DATA_BYTES),
                      frame_of("CLAIM " + std::to_string(id) + "." + std::to_string(round)).substr(0, FRAME_DATA_BYTES));
    }
    // The checkpoints happen all the same, on their own thread: the file itself grows.
    auto grown = [&] { return std::filesystem::file_size(path) > static_cast<uintmax_t>(CALLS) * FRAME_DATA_BYTES; };
    for (int i = 0; i < 300 && !grown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(grown()) << "no checkpoint copied the WAL into the file";
}

// A receiver that stopped with calls up: the next one reads them back from the file, cuts them
// off with their counts, indexes them, and matches a claim sent again with them; a claim of a
// call still up is matched from memory.
TEST(SqliteLayout, AfterARestartTheOpenCallsComeBackFromTheFile) {
    ScratchDir dir;
    const std::string path = dir.file("claims.db");
    std::string error;
    {
        auto store = open_store(StoreOptions{path}, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->write({call_row(1, "10.0.0.1:5000"), call_row(2, "10.0.0.2:5000")}, {}, error)) << error;
        for (int sequence = 1; sequence <= 3; ++sequence)
            ASSERT_TRUE(store->write({}, {claim_row(1, sequence, "L" + std::to_string(sequence)), claim_row(2, sequence, "OTHER")},
                                     error))
                << error;
        // Sent again while the first call is still up here: matched from memory.
        ASSERT_TRUE(store->write({call_row(3, "10.0.0.1:5001")}, {claim_row(3, 1, "L2")}, error)) << error;
    }
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->close_abandoned(utc_now_text(), error), 3) << error;
    EXPECT_EQ(index_rows(path, 1), 3);
    ASSERT_TRUE(store->write({call_row(4, "10.0.0.1:5002")}, {claim_row(4, 1, "L1"), claim_row(4, 2, "L2"), claim_row(4, 3, "L9")},
                             error))
        << error;
    struct Want { int64_t call; std::vector<std::pair<int64_t, int>> earlier; };
    const Want wants[] = {{1, {{0, 0}, {0, 0}, {0, 0}}}, {3, {{1, 2}}}, {4, {{1, 1}, {3, 1}, {0, 0}}}};
    for (const Want& w : wants) {
        SCOPED_TRACE("call " + std::to_string(w.call));
        std::vector<ClaimRow> claims;
        ASSERT_TRUE(store->claims(w.call, claims, error)) << error;
        std::vector<std::pair<int64_t, int>> earlier;
        for (const ClaimRow& c : claims) earlier.emplace_back(c.resubmit_of_call, c.resubmit_of_sequence);
        EXPECT_EQ(earlier, w.earlier);
    }
    std::vector<CallRow> calls;
    ASSERT_TRUE(store->calls(calls, error)) << error;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].outcome, Outcome::cut_off);
    EXPECT_EQ(calls[0].counts.frames, 3);
    EXPECT_EQ(calls[0].counts.acknowledged, 2) << "the last claim's ACK may not have left";
    EXPECT_EQ(calls[2].resubmitted, 1) << "counted when it was cut off";
    EXPECT_EQ(calls[3].resubmitted, 2) << "counted while up";
}
}  // namespace
