// tests/platform/sim_host_test.cpp — the carrier's host alone: frames after the lone CR, its
// checks, and its replies by script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_host.h"

namespace {
// Feeds serial bytes into a SimHost at invented times, one a millisecond, and records in a link
// what the host sends back and when it is due. Replies reach the link while a frame's CR is being
// fed, already stamped with later times, so no clock has to run before they are checked. Where a
// test needs the host to know which answer was read, it says so through program_read before the
// next frame.
constexpr Nanos CHAR = NANOS_PER_MS;

struct Heard : HostLink {
    void send(Nanos at, uint8_t byte) override { bytes.push_back({at, byte}); }
    std::vector<std::pair<Nanos, uint8_t>> bytes;
};

// Pads the line, which must not exceed 110 characters, then adds the check and a CR. The check is
// the 7-bit XOR of the padded line, raised by 33 when below 33: for GOOD the letters give 3, the
// 106 spaces cancel out, and the check is 36. A bad frame flips the lowest bit, here to 37.
std::string frame_of(const std::string& line, bool good = true) {
    std::string frame = line + std::string(110 - line.size(), ' ');
    uint8_t v = 0;
    for (char c : frame) v = static_cast<uint8_t>((static_cast<uint8_t>(c) ^ v) & 0x7F);
    if (v < 33) v = static_cast<uint8_t>(v + 33);
    frame += static_cast<char>(good ? v : v ^ 1);
    return frame + '\r';
}

// Time moves before each byte, so the result is the moment of the last one: for a frame its CR,
// from which reply delays count.
Nanos feed(SimHost& host, Heard& link, Nanos at, const std::string& bytes) {
    for (char c : bytes) host.received(at += CHAR, static_cast<uint8_t>(c), link);
    return at;
}

TEST(SimHost, FramesCountOnlyAfterTheLoneCrAndTheDefaultAnswersByTheCheck) {
    SimHost host(DayClock{});
    Heard link;
    Nanos t = feed(host, link, 0, "noise before the transfer");
    t = feed(host, link, t, "\r");
    Nanos good_end = feed(host, link, t, frame_of("GOOD"));
    Nanos bad_end = feed(host, link, good_end, frame_of("BAD", false));
    ASSERT_EQ(host.frames().size(), 2u);
    EXPECT_EQ(host.bad_frames(), 1);
    ASSERT_EQ(link.bytes.size(), 2u);
    EXPECT_EQ(link.bytes[0], std::make_pair(good_end + HOST_ANSWER_DELAY, HOST_ACK));
    EXPECT_EQ(link.bytes[1], std::make_pair(bad_end + HOST_ANSWER_DELAY, HOST_NAK));
}

TEST(SimHost, RepliesByRecordAndSending) {
    HostScript script;
    // One outer entry per record, one inner entry per sending of it. Both delays of the second
    // reply count from the CR, not from each other.
    script.records = {{host_answer(HOST_NAK, 50 * CHAR), host_reply({{CHAR, 'x'}, {300 * CHAR, 0xFF}})},
                      {host_silence()}};
    SimHost host(DayClock{}, script);
    Heard link;
    Nanos t = feed(host, link, 0, "\r");
    t = feed(host, link, t, frame_of("ONE"));
    EXPECT_EQ(link.bytes.back(), std::make_pair(t + 50 * CHAR, HOST_NAK));
    t = feed(host, link, t + 100 * CHAR, frame_of("ONE"));
    ASSERT_EQ(link.bytes.size(), 3u) << "the resend is the record's second sending";
    EXPECT_EQ(link.bytes[1], std::make_pair(t + CHAR, static_cast<uint8_t>('x')));
    EXPECT_EQ(link.bytes[2], std::make_pair(t + 300 * CHAR, static_cast<uint8_t>(0xFF)));
    t = feed(host, link, t + 400 * CHAR, frame_of("TWO"));
    EXPECT_EQ(link.bytes.size(), 3u) << "a new line is the next record, which gets silence";
    t = feed(host, link, t + 400 * CHAR, frame_of("THREE"));
    EXPECT_EQ(link.bytes.back(), std::make_pair(t + HOST_ANSWER_DELAY, HOST_ACK)) << "past the script: by the check";
}
// The answer the program judged is the last byte it read before it sent again: an ACK read there
// was taken, so an equal line after it is the next record; one read before a NAK was drained.
TEST(SimHost, JudgesEachAnswerByWhatTheProgramRead) {
    HostScript script;
    // Only one sending of the first record is scripted, so its resend falls back to the check.
    script.records = {{host_reply({{CHAR, HOST_ACK}, {100 * CHAR, HOST_NAK}})}, {host_answer(HOST_ACK, 10 * CHAR)}};
    SimHost host(DayClock{}, script);
    Heard link;
    Nanos t = feed(host, link, 0, "\r");
    t = feed(host, link, t, frame_of("SAME"));
    host.program_read(t + 2 * CHAR, HOST_ACK, t + CHAR);         // drained
    host.program_read(t + 101 * CHAR, HOST_NAK, t + 100 * CHAR);  // the answer
    t = feed(host, link, t + 200 * CHAR, frame_of("SAME"));   // the resend, answered by the check
    host.program_read(t + HOST_ANSWER_DELAY + CHAR, HOST_ACK, t + HOST_ANSWER_DELAY);
    t = feed(host, link, t + 300 * CHAR, frame_of("SAME"));
    // The third frame's ACK has been sent but not read, and is not in the list.
    ASSERT_EQ(host.acknowledged().size(), 2u);
    EXPECT_FALSE(host.acknowledged()[0].taken);
    EXPECT_EQ(host.acknowledged()[0].sending, 0);
    EXPECT_TRUE(host.acknowledged()[1].taken);
    EXPECT_EQ(host.acknowledged()[1].record, 0);
    EXPECT_EQ(host.acknowledged()[1].sending, 1);
    EXPECT_EQ(link.bytes.back(), std::make_pair(t + 10 * CHAR, HOST_ACK)) << "the equal line after it is the next record";
}
}  // namespace
