// tests/host/recount_test.cpp — a call a dead receiver left open, as both stores end it: cut off,
// its frames and possible resends counted again from the claims stored, an ACK for each claim
// but the last, its NAKs as the last row written during the call had them, and the last claim
// flagged as stored but not acknowledged.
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
    // As the row went out with the NAK of the second frame: the first stored and acknowledged.
    row.counts = CallCounts{2, 1, 1, 0};
    std::vector<ClaimRow> claims;
    for (int sequence : {1, 2, 3}) {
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
    ASSERT_TRUE(store.write({row}, {claims[0]}, error)) << error;
    // Then two frames stored that the row never saw, the last one's ACK owed when it died.
    ASSERT_TRUE(store.write({}, {claims[1], claims[2]}, error)) << error;
    ASSERT_EQ(store.close_abandoned(utc_now_text(), error), 1) << error;

    std::vector<CallRow> rows;
    ASSERT_TRUE(store.calls(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, Outcome::cut_off);
    EXPECT_EQ(rows[0].counts.frames, 4) << "the frames the row had seen and the claims stored since";
    EXPECT_EQ(rows[0].counts.acknowledged, 2) << "the ACK of the second claim left: the third was read";
    EXPECT_EQ(rows[0].counts.naks, 1);
    EXPECT_EQ(rows[0].counts.resends, 1) << "the resend stored, though its ACK never went";
    std::vector<ClaimRow> read;
    ASSERT_TRUE(store.claims(row.id, read, error)) << error;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_FALSE(read[0].unacknowledged);
    EXPECT_FALSE(read[1].unacknowledged);
    EXPECT_TRUE(read[2].unacknowledged) << "the last stored: its ACK may never have left";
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
