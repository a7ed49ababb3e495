// tests/host/recount_test.cpp — a call a dead receiver left open, as both stores end it: cut off,
// its frames and possible resends counted again from the claims stored, its ACKs and NAKs as the
// last row written during the call had them, and the claims beyond those ACKs flagged as stored
// but never acknowledged.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_frames.h"
#include "host/postgres_server.h"
#include "host/store/store.h"

namespace {
void check_recount(Store& store) {
    CallRow row;
    row.id = store.next_call_id();
    row.listener = "tls://0.0.0.0:7001";
    row.peer = "10.0.0.7:5000";
    row.started = utc_now_text();
    row.counts = CallCounts{3, 1, 1, 0};   // as the row went out with the answer to the third frame
    std::vector<ClaimRow> claims;
    for (int sequence : {1, 2}) {
        ClaimRow c;
        c.call = row.id;
        std::string f = frame_of("SAME LINE");
        c.frame.sequence = sequence;
        std::memcpy(c.frame.data, f.data(), FRAME_DATA_BYTES);
        c.frame.possible_resend = sequence == 2;
        utc_now_text(c.received, sizeof c.received);
        claims.push_back(c);
    }
    std::string error;
    ASSERT_TRUE(store.write({row}, claims, error)) << error;
    // Frames the row had not yet seen: the fourth read and stored after it went out.
    ClaimRow later = claims[1];
    later.frame.sequence = 3;
    later.frame.possible_resend = false;
    ASSERT_TRUE(store.write({}, {later}, error)) << error;
    ASSERT_EQ(store.close_abandoned(utc_now_text(), error), 1) << error;

    std::vector<CallRow> rows;
    ASSERT_TRUE(store.calls(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, Outcome::cut_off);
    EXPECT_EQ(rows[0].counts.frames, 3) << "the frames the row had seen, at least those stored";
    EXPECT_EQ(rows[0].counts.acknowledged, 1);
    EXPECT_EQ(rows[0].counts.naks, 1);
    EXPECT_EQ(rows[0].counts.resends, 1) << "the resend stored, though its ACK never went";
    std::vector<ClaimRow> read;
    ASSERT_TRUE(store.claims(row.id, read, error)) << error;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_FALSE(read[0].unacknowledged);
    EXPECT_TRUE(read[1].unacknowledged);
    EXPECT_TRUE(read[2].unacknowledged);
}

TEST(Recount, ACallLeftOpenInTheSqliteStore) {
    ScratchDir dir;
    std::string error;
    auto store = open_store(StoreOptions(dir.file("claims.db")), error);
    ASSERT_TRUE(store) << error;
    check_recount(*store);
}

TEST(Recount, ACallLeftOpenInThePostgresStore) {
    REQUIRE_POSTGRES(server);
    StoreOptions o(server.fresh_database());
    o.name = "north";
    std::string error;
    auto store = open_store(o, error);
    ASSERT_TRUE(store) << error;
    check_recount(*store);
}
}  // namespace
