// src/host/call/frame_reader.h — the caller's byte stream cut into frames, as the carrier's host
// reads it: everything up to the program's lone CR is ignored, then a frame ends at its CR or at
// its 112th byte, whichever comes first, so that a frame whose CR was lost still gets an answer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/frame.h"

constexpr uint8_t EOT = 4;

enum class FrameEvent {
    none,        // the byte was taken; nothing to answer yet
    good,        // a whole frame with its right LRC and CR: frame() holds the 112 bytes
    bad,         // a frame to refuse with NAK: bad() says why
    ended,       // EOT where a frame would start: the caller is done
    too_long,    // more bytes before the lone CR than the limit allows
};

enum class BadFrame { short_frame, no_terminator, wrong_lrc };
const char* bad_frame_name(BadFrame why);

class FrameReader {
public:
    explicit FrameReader(size_t preamble_limit) : preamble_limit_(preamble_limit) {}

    FrameEvent take(uint8_t byte);
    const uint8_t* frame() const { return frame_; }
    BadFrame bad() const { return bad_; }
    bool started() const { return state_ != State::preamble; }
    bool in_frame() const { return have_ > 0; }

private:
    enum class State { preamble, frames, ended };
    FrameEvent finish();

    size_t preamble_limit_;
    State state_ = State::preamble;
    size_t preamble_ = 0;
    uint8_t frame_[FRAME_BYTES] = {};
    size_t have_ = 0;
    BadFrame bad_ = BadFrame::short_frame;
};
