// tests/host/call_test.cpp — one call in invented time: when the answer is owed, what is stored
// and flagged, and which limits end the call.
#include <gtest/gtest.h>

#include <string>

#include "host/call/call.h"
#include "host/host_frames.h"

namespace {
// Feeds CallSession frames at chosen times and checks what it owes the caller, so no test waits on
// a real clock or disk. A good frame goes from take() to storing(), then stored() makes the ACK
// due and answered() lets reading go on; a bad frame skips the store and owes a NAK at once. Time
// moves only through the values passed in, so each test must hand them over in rising order.
constexpr TimeNs MS = NS_PER_MS;
constexpr TimeNs DELAY = 200 * MS;

// What the session owes straight after one frame; due is 0 when no answer is pending.
struct Step {
    uint8_t answer;   // 0: none owed
    TimeNs due;
};

// Sends one frame whose last byte arrives at `at`; the store takes `commit` to answer.
Step send(CallSession& call, const std::string& frame, TimeNs at, TimeNs commit = 5 * MS, bool stored = true) {
    size_t taken = call.take(bytes_of(frame), frame.size(), at);
    EXPECT_EQ(taken, frame.size());
    // Only a good frame reaches the store. For a bad one the commit time is unused and the NAK
    // already stands.
    if (call.storing()) call.stored(stored, at + commit);
    return Step{call.answer(), call.answer_pending() ? call.answer_due() : 0};
}

// The session ignores what comes before the first lone CR, so it is sent here and the next byte
// begins a frame.
CallSession started(TimeNs at = 0, CallLimits limits = CallLimits{}) {
    CallSession call(limits, DELAY, at);
    call.take(bytes_of("\r"), 1, at);
    return call;
}

TEST(CallAnswer, NoSoonerThanTheDelayAfterTheLastByteAndNeverBeforeTheCommit) {
    struct Case { const char* name; std::string frame; TimeNs commit; uint8_t answer; TimeNs due; };
    const TimeNs end = 1000 * MS;
    // The due time is the later of end + DELAY and end + commit: a 5 ms commit gives 1000 + 200 =
    // 1200 ms, a 350 ms commit gives 1350 ms.
    const Case cases[] = {
        {"a quick commit: the delay rules", frame_of("A"), 5 * MS, ACK, end + DELAY},
        {"a commit slower than the delay: the commit rules", frame_of("A"), 350 * MS, ACK, end + 350 * MS},
        {"a commit just at the delay", frame_of("A"), DELAY, ACK, end + DELAY},
        {"a bad frame: NAK after the delay", "short\r", 0, NAK, end + DELAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallSession call = started();
        Step step = send(call, c.frame, end, c.commit);
        EXPECT_EQ(step.answer, c.answer);
        EXPECT_EQ(step.due, c.due);
    }
}

TEST(CallAnswer, WaitsForTheStoreAndTheAckBeforeReadingOn) {
    CallSession call = started();
    std::string two = frame_of("ONE") + frame_of("TWO");
    // Both frames are offered at once, 224 bytes, but take() stops after the first 112 and leaves
    // the rest to the caller.
    size_t taken = call.take(bytes_of(two), two.size(), 10 * MS);
    EXPECT_EQ(taken, static_cast<size_t>(FRAME_BYTES)) << "the second frame waits in the socket";
    EXPECT_TRUE(call.storing());
    EXPECT_FALSE(call.answer_pending()) << "no ACK before the store has the frame";
    EXPECT_FALSE(call.wants_bytes());
    call.stored(true, 20 * MS);
    EXPECT_FALSE(call.wants_bytes()) << "the ACK is owed first";
    call.answered(call.answer_due());
    EXPECT_EQ(call.counts().acknowledged, 1);
    EXPECT_TRUE(call.wants_bytes());
    // The caller must offer the untaken bytes again, from where the first take() stopped.
    EXPECT_EQ(call.take(bytes_of(two) + FRAME_BYTES, FRAME_BYTES, 400 * MS), static_cast<size_t>(FRAME_BYTES));
    EXPECT_EQ(call.claim().sequence, 2);
}

TEST(CallAnswer, AFrameCutInTwoDrawsOneNakNotTwo) {
    CallSession call = started();
    std::string f = frame_of("CORRUPTED CR");
    // The false CR ends a 41-byte piece, and the other 71 bytes end at the true CR, so one damaged
    // frame is read as two bad ones.
    f[40] = '\r';   // noise made a CR inside the frame
    EXPECT_EQ(call.take(bytes_of(f), 41, 100 * MS), 41u);
    EXPECT_EQ(call.answer(), NAK);
    // Unlike a pending ACK, a pending NAK does not stop reading; the second piece moves its due
    // time from 300 ms to 350 ms.
    EXPECT_EQ(call.take(bytes_of(f) + 41, f.size() - 41, 150 * MS), f.size() - 41);
    EXPECT_EQ(call.answer(), NAK);
    EXPECT_EQ(call.answer_due(), 150 * MS + DELAY) << "one NAK, after the last piece";
    call.answered(call.answer_due());
    EXPECT_EQ(call.counts().naks, 1);
    EXPECT_EQ(call.counts().frames, 2);
    // The resend, whole, replaces nothing and is stored.
    Step step = send(call, frame_of("CORRUPTED CR"), 500 * MS);
    EXPECT_EQ(step.answer, ACK);
    EXPECT_FALSE(call.claim().possible_resend) << "a frame refused by NAK was never stored";
}

TEST(CallAnswer, AStoreThatFailsGivesNoAckAndEndsTheCall) {
    CallSession call = started();
    // A failed commit leaves no answer at all: an ACK would tell the caller that a lost frame was
    // kept.
    Step step = send(call, frame_of("LOST"), 100 * MS, 5 * MS, false);
    EXPECT_EQ(step.answer, 0);
    EXPECT_TRUE(call.ended());
    EXPECT_EQ(call.outcome(), Outcome::cut_off);
    EXPECT_EQ(call.counts().acknowledged, 0);
}

TEST(CallResend, AnEqualFrameRightAfterAnAckIsStoredFlaggedAndCounted) {
    struct Case { const char* name; std::string second; TimeNs gap; bool nak_between; bool flagged; };
    const std::string line = frame_of("12345 SMITH");
    // The window's edge is inclusive: a gap of exactly RESEND_WINDOW is still flagged, one
    // millisecond more is not.
    const Case cases[] = {
        {"the same frame at once: a possible resend", line, 50 * MS, false, true},
        {"the same frame at the edge of the window", line, RESEND_WINDOW, false, true},
        {"the same frame after the window: two equal lines", line, RESEND_WINDOW + MS, false, false},
        {"another frame at once", frame_of("12345 SMITHS"), 50 * MS, false, false},
        {"the same frame after a NAKed frame between", line, 50 * MS, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallSession call = started();
        Step first = send(call, line, 100 * MS);
        call.answered(first.due);
        TimeNs at = first.due;
        // The NAK goes out 20 + 200 ms after the ACK and the equal frame comes 50 ms later, 270 ms
        // after the ACK. It is still flagged, so a bad frame between does not make the session
        // forget the last one it acknowledged.
        if (c.nak_between) {
            Step bad = send(call, "noise\r", at + 20 * MS);
            call.answered(bad.due);
            at = bad.due;
        }
        Step second = send(call, c.second, at + c.gap);
        EXPECT_EQ(second.answer, ACK) << "stored and acknowledged, never dropped";
        EXPECT_EQ(call.claim().possible_resend, c.flagged);
        // A flagged frame still takes its own sequence number, because two equal lines may be two
        // real claims.
        EXPECT_EQ(call.claim().sequence, 2);
        call.answered(second.due);
        EXPECT_EQ(call.counts().resends, c.flagged ? 1 : 0);
        EXPECT_EQ(call.counts().acknowledged, 2);
    }
}

TEST(CallLimits, EachEndsTheCallAsCutOffWithItsReason) {
    // Small limits let each session below run into one of them without meeting another first.
    CallLimits limits;
    limits.idle = 30 * NS_PER_SECOND;
    limits.longest = 600 * NS_PER_SECOND;
    limits.most_frames = 3;
    limits.preamble_bytes = 16;
    const TimeNs s = NS_PER_SECOND;

    CallSession quiet = started(0, limits);
    // One nanosecond short of the limit the call goes on; at exactly 30 s it ends.
    quiet.check_time(30 * s - 1);
    EXPECT_FALSE(quiet.ended());
    quiet.check_time(30 * s);
    EXPECT_STREQ(quiet.reason(), "idle");

    CallSession storing = started(0, limits);
    storing.take(bytes_of(frame_of("SLOW DISK")), FRAME_BYTES, s);
    // 39 s pass without a byte, beyond the 30 s idle limit, but the session is waiting for
    // stored().
    storing.check_time(40 * s);
    EXPECT_FALSE(storing.ended()) << "waiting on our own store is not the caller's silence";

    CallLimits patient = limits;
    // The bytes below never complete a frame, so the frame limit is raised above the 600 s under
    // test; a byte each 20 s also stays within the 30 s idle limit.
    patient.frame = 700 * s;
    CallSession chatty = started(0, patient);
    for (TimeNs t = 0; t < 600 * s; t += 20 * s) {
        chatty.take(bytes_of("x"), 1, t);
        chatty.check_time(t);
    }
    EXPECT_FALSE(chatty.ended());
    chatty.check_time(600 * s);
    EXPECT_STREQ(chatty.reason(), "longest call reached");

    CallSession many = started(0, limits);
    // Three bad frames use up most_frames. The fourth ends the call and draws no NAK, so the count
    // stays at 3.
    for (int i = 0; i < 3; ++i) {
        Step step = send(many, "bad\r", i * s);
        many.answered(step.due);
    }
    send(many, "bad\r", 4 * s);
    EXPECT_STREQ(many.reason(), "too many frames");
    EXPECT_EQ(many.counts().naks, 3);

    // Built without started(), so no lone CR has come and all 17 bytes count against the limit of
    // 16.
    CallSession babbling(limits, DELAY, 0);
    babbling.take(bytes_of(std::string(17, 'x')), 17, s);
    EXPECT_STREQ(babbling.reason(), "too many bytes before the lone CR");

    CallSession done = started(0, limits);
    // An EOT where a frame would begin is the caller's proper end, so the outcome is complete
    // rather than cut_off.
    send(done, "\x04", s);
    EXPECT_EQ(done.outcome(), Outcome::complete);
}
// A stranger that keeps a slot with a byte now and then, never finishing what it started.
TEST(CallLimits, ProgressDeadlinesEndASlowCallerWithTheirReason) {
    const TimeNs s = NS_PER_SECOND;
    CallLimits limits;   // the defaults, as the receiver runs
    limits.idle = 30 * s;

    CallSession no_cr(limits, DELAY, 0);
    // A byte each 29 s stays just inside the 30 s idle limit, which leaves the lone CR deadline as
    // the only one that can end this call.
    for (TimeNs t = 0; t < LONE_CR_WITHIN; t += 29 * s) {
        no_cr.take(bytes_of("z"), 1, t);
        no_cr.check_time(t);
    }
    EXPECT_FALSE(no_cr.ended()) << "the program may pause 99 s before its lone CR";
    no_cr.check_time(LONE_CR_WITHIN);
    EXPECT_STREQ(no_cr.reason(), "no lone CR in time");

    struct Case { const char* name; TimeNs gap; bool cut; };
    // From first to last byte sent there are 110 gaps: 3.63 s at 33 ms and 15.4 s at 140 ms. The
    // frame limit must fall between the two for these cases to hold.
    const Case cases[] = {
        {"300 baud, a byte each 33 ms", 33 * MS, false},
        {"a byte each 140 ms: four times the slowest line", 140 * MS, true},
        {"a byte each 29 s", 29 * s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallSession call = started(0, limits);
        std::string frame = frame_of("SLOW");
        TimeNs t = s;
        // The closing CR is held back, so a call that is not cut still has an unfinished frame
        // when it is checked.
        for (size_t i = 0; i + 1 < frame.size() && !call.ended(); ++i, t += c.gap) {
            call.take(bytes_of(frame.substr(i, 1)), 1, t);
            call.check_time(t);
        }
        EXPECT_EQ(call.ended(), c.cut);
        if (c.cut) {
            EXPECT_STREQ(call.reason(), "a frame too slow");
        }
        // The frame deadline counts from the frame's first byte at s; later bytes must not push it
        // back, or a trickle could hold the call open.
        EXPECT_LE(call.next_deadline(), s + FRAME_WITHIN);
    }
}
}  // namespace
