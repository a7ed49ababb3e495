// tests/host/resubmission_test.cpp — a file sent again: each claim an earlier call of the same
// caller already holds is stored flagged with that call and its sequence, as a resubmission where
// that call did not complete and as already received where it did, on both stores alike.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "host/host_frames.h"
#include "host/postgres_server.h"
#include "host/store/store.h"

namespace {
struct Sent {
    int64_t call;
    const char* peer;
    const char* subject;
    Outcome outcome;
    std::vector<std::string> lines;
    const char* received = nullptr;   // now, unless given
    const char* started = nullptr;    // now, unless given
};

ClaimRow claim_row(int64_t call, int sequence, const std::string& line, const char* received) {
    ClaimRow c;
    c.call = call;
    std::string f = frame_of(line);
    c.frame.sequence = sequence;
    std::memcpy(c.frame.data, f.data(), FRAME_DATA_BYTES);
    c.frame.lrc = static_cast<uint8_t>(f[FRAME_LRC_AT]);
    if (received) std::snprintf(c.received, sizeof c.received, "%s", received);
    else utc_now_text(c.received, sizeof c.received);
    return c;
}

// Each call's claims one batch each, as the receiver writes them: one frame at a time.
void send(Store& store, const Sent& s) {
    CallRow row;
    row.id = s.call;
    row.listener = "tcp://0.0.0.0:7000";
    row.peer = s.peer;
    row.subject = s.subject;
    row.started = s.started ? s.started : utc_now_text();
    std::string error;
    ASSERT_TRUE(store.write({row}, {}, error)) << error;
    int sequence = 0;
    for (const std::string& line : s.lines)
        ASSERT_TRUE(store.write({}, {claim_row(s.call, ++sequence, line, s.received)}, error)) << error;
    row.outcome = s.outcome;
    row.ended = utc_now_text();
    ASSERT_TRUE(store.write({row}, {}, error)) << error;
}

// "=call.sequence" of each claim's earlier copy in an unfinished call, "+call.sequence" in a
// complete one, "" where it has none.
std::vector<std::string> earlier_of(Store& store, int64_t call) {
    std::vector<ClaimRow> rows;
    std::string error;
    EXPECT_TRUE(store.claims(call, rows, error)) << error;
    std::vector<std::string> out;
    for (const ClaimRow& r : rows)
        out.push_back(r.resubmit_of_call ? (r.already_received ? "+" : "=") + std::to_string(r.resubmit_of_call) + "." +
                                               std::to_string(r.resubmit_of_sequence)
                                         : "");
    return out;
}

void check_resubmissions(Store& store) {
    const Outcome cut = Outcome::cut_off, done = Outcome::complete;
    const char* const old = "2020-01-01T00:00:00.000Z";
    const Sent calls[] = {
        {1, "10.0.0.7:5000", "", cut, {"L1", "L2", ""}},
        {2, "10.0.0.7:6001", "", done, {"L1", "L2", "NEW", "", ""}},   // the same address, another port
        {3, "10.0.0.8:5000", "", done, {"L1"}},                        // another caller
        {4, "10.0.0.9:5000", "", done, {"L3"}},
        {5, "10.0.0.9:5001", "", done, {"L3"}},                        // the earlier call completed: already received
        {6, "10.0.0.10:5000", "CN=practice 7", cut, {"L4"}},
        {7, "10.0.0.11:5000", "CN=practice 7", done, {"L4"}},          // the same certificate elsewhere
        {8, "10.0.0.10:5001", "", done, {"L4"}},                       // the address, but no certificate
        {9, "10.0.0.12:5000", "", cut, {"L5"}, old},
        {10, "10.0.0.12:5001", "", done, {"L5"}},                      // beyond the window
        {11, "[fd00::1]:5000", "", cut, {"L6", "L6"}},
        {12, "[fd00::1]:5001", "", done, {"L6", "L6", "L6"}},          // equal lines matched one for one
        {13, "10.0.0.13:5000", "", done, {"L7", "L8"}, nullptr, "2027-01-01T00:00:01.000Z"},
        {14, "10.0.0.13:5001", "", cut, {"L7"}, nullptr, "2027-01-01T00:00:02.000Z"},
        {15, "10.0.0.13:5002", "", done, {"L7", "L8", "L9"}, nullptr, "2027-01-01T00:00:03.000Z"},   // each with the latest call holding it
        {16, "10.0.0.14:5000", "", cut, {"L10"}, nullptr, "2027-01-01T00:00:01.000Z"},
        {17, "10.0.0.14:5001", "", cut, {"L10"}, nullptr, "2027-01-01T00:00:01.000Z"},   // as early: the later number
        {18, "10.0.0.14:5002", "", done, {"L10"}},
    };
    for (const Sent& s : calls) send(store, s);
    const std::map<int64_t, std::vector<std::string>> expected = {
        {2, {"=1.1", "=1.2", "", "=1.3", ""}}, {3, {""}}, {5, {"+4.1"}}, {7, {"=6.1"}}, {8, {""}}, {10, {""}},
        {12, {"=11.1", "=11.2", ""}}, {14, {"+13.1"}}, {15, {"=14.1", "+13.2", ""}}, {18, {"=17.1"}},
    };
    for (const auto& [call, earlier] : expected) EXPECT_EQ(earlier_of(store, call), earlier) << "call " << call;
    std::vector<CallRow> rows;
    std::string error;
    ASSERT_TRUE(store.calls(rows, error)) << error;
    std::map<int64_t, std::pair<int, int>> counted;   // resubmitted, already received
    for (const CallRow& r : rows) counted[r.id] = {r.resubmitted, r.already_received};
    using Counts = std::pair<int, int>;
    EXPECT_EQ(counted[2], Counts(3, 0));
    EXPECT_EQ(counted[12], Counts(2, 0));
    EXPECT_EQ(counted[1], Counts(0, 0));
    EXPECT_EQ(counted[5], Counts(0, 1));
    EXPECT_EQ(counted[15], Counts(1, 1));
}

TEST(Resubmission, FlaggedInTheSqliteStore) {
    ScratchDir dir;
    std::string error;
    auto store = open_store(StoreOptions(dir.file("claims.db")), error);
    ASSERT_TRUE(store) << error;
    check_resubmissions(*store);
}

TEST(Resubmission, FlaggedInThePostgresStore) {
    REQUIRE_POSTGRES(server);
    StoreOptions o(server.fresh_database());
    o.name = "north";
    std::string error;
    auto store = open_store(o, error);
    ASSERT_TRUE(store) << error;
    check_resubmissions(*store);
}
}  // namespace
