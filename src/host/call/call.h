// src/host/call/call.h — one call as the carrier's host lives it: the frames it reads, the claim it
// hands to the store, the answer it owes and when, the limits that end it. No I/O and no clock of
// its own: the server gives every step its time, so tests run it in invented time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/call/frame_reader.h"

using TimeNs = int64_t;   // monotonic nanoseconds
constexpr TimeNs NS_PER_MS = 1000000;
constexpr TimeNs NS_PER_SECOND = 1000 * NS_PER_MS;

constexpr uint8_t ACK = 6;
constexpr uint8_t NAK = 21;
constexpr TimeNs DEFAULT_ANSWER_DELAY = 200 * NS_PER_MS;

// The program sends a frame again as soon as it has judged an answer that was not ACK; its
// longest wait for that answer is 270 ticks (14.8 s), and the slowest line takes 3.7 s for a
// frame. An equal frame later than that cannot be a resend of the one acknowledged.
constexpr TimeNs RESEND_WINDOW = 20 * NS_PER_SECOND;

// The program sends its lone CR after a pause of up to 99 s from the connection.
constexpr TimeNs LONE_CR_WITHIN = 120 * NS_PER_SECOND;
// Four times the slowest line's time for a frame: a caller slower than that is holding a slot,
// not sending a claim.
constexpr TimeNs FRAME_WITHIN = 4 * 3700 * NS_PER_MS;

struct CallLimits {
    TimeNs idle = 30 * NS_PER_SECOND;            // no byte for this long, once the lone CR came (the pause is before it)
    TimeNs lone_cr = LONE_CR_WITHIN;             // from the connection to the lone CR
    TimeNs frame = FRAME_WITHIN;                 // from a frame's first byte to its last
    TimeNs longest = 8 * 3600 * NS_PER_SECOND;   // the whole call
    int most_frames = 100000;                    // frames of any kind in one call
    size_t preamble_bytes = 4096;                // bytes before the lone CR
};

enum class Outcome { open, complete, cut_off, refused };
const char* outcome_name(Outcome outcome);

struct CallCounts {
    int frames = 0;         // every frame read, good or bad
    int acknowledged = 0;   // ACKs sent
    int naks = 0;           // NAKs sent
    int resends = 0;        // frames stored flagged as a possible resend
};

// A good frame on its way to the store.
struct ClaimFrame {
    int sequence = 0;                       // 1, 2, ... in the call
    uint8_t data[FRAME_DATA_BYTES] = {};
    uint8_t lrc = 0;
    bool possible_resend = false;
};

class CallSession {
public:
    CallSession(const CallLimits& limits, TimeNs answer_delay, TimeNs now);

    // Takes bytes that arrived at `at` until one needs the server (a frame to store, an ACK to
    // send first, the end); returns how many it took.
    size_t take(const uint8_t* bytes, size_t count, TimeNs at);
    bool wants_bytes() const;

    bool storing() const { return storing_; }
    const ClaimFrame& claim() const { return claim_; }
    void stored(bool ok, TimeNs at);   // no ACK for a frame the store did not keep: the call ends

    bool answer_pending() const { return answer_ != 0; }
    uint8_t answer() const { return answer_; }
    TimeNs answer_due() const { return answer_due_; }
    TimeNs ack_due() const { return frame_end_ + answer_delay_; }   // of the claim being stored
    void answered(TimeNs at);

    TimeNs next_deadline() const;      // the answer, the idle, progress or longest-call limit
    void check_time(TimeNs now);
    void end(Outcome outcome, const char* reason);

    bool ended() const { return outcome_ != Outcome::open; }
    Outcome outcome() const { return outcome_; }
    const char* reason() const { return reason_; }
    const CallCounts& counts() const { return counts_; }
    const char* last_bad() const { return last_bad_; }

private:
    bool frame_read(FrameEvent event, TimeNs at);
    void good_frame(TimeNs at);

    CallLimits limits_;
    TimeNs answer_delay_;
    TimeNs started_;
    TimeNs last_heard_;
    FrameReader reader_;
    CallCounts counts_;
    int stored_ = 0;
    ClaimFrame claim_;
    bool storing_ = false;
    TimeNs frame_end_ = 0;
    TimeNs frame_start_ = 0;
    uint8_t answer_ = 0;
    TimeNs answer_due_ = 0;
    uint8_t acknowledged_[FRAME_BYTES] = {};   // the last frame answered ACK
    bool have_acknowledged_ = false;
    TimeNs acknowledged_at_ = 0;
    Outcome outcome_ = Outcome::open;
    const char* reason_ = "";
    const char* last_bad_ = "";
};
