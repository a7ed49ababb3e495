// src/host/call/frame_reader.cpp — frames out of the caller's bytes, one byte at a time.
#include "host/call/frame_reader.h"

// Cuts frames out of the caller's bytes by moving from preamble to frames to ended, one byte per
// call of take. Bytes gather in frame_ until a CR or the full length, when finish judges them and
// the next frame starts at the front of the same buffer.
const char* bad_frame_name(BadFrame why) {
    switch (why) {
    case BadFrame::short_frame: return "short frame";
    case BadFrame::no_terminator: return "no CR at byte 112";
    case BadFrame::wrong_lrc: return "wrong LRC";
    }
    return "bad frame";
}

FrameEvent FrameReader::take(uint8_t byte) {
    switch (state_) {
    case State::ended:
        return FrameEvent::none;
    case State::preamble:
        if (byte == FRAME_TERMINATOR) {
            state_ = State::frames;
            return FrameEvent::none;
        }
        // The CR itself is not counted: with a limit of 4096, the 4097th other byte ends the
        // reading.
        if (++preamble_ > preamble_limit_) {
            state_ = State::ended;
            return FrameEvent::too_long;
        }
        return FrameEvent::none;
    case State::frames:
        break;
    }
    // EOT only counts between frames: inside one it is a data byte like any other.
    if (have_ == 0 && byte == EOT) {
        state_ = State::ended;
        return FrameEvent::ended;
    }
    frame_[have_++] = byte;
    if (byte == FRAME_TERMINATOR || have_ == static_cast<size_t>(FRAME_BYTES)) return finish();
    return FrameEvent::none;
}

FrameEvent FrameReader::finish() {
    size_t length = have_;
    // Only the count is reset, so the caller can still read the frame until the next byte is
    // taken.
    have_ = 0;
    // Length is tested first because bytes of an earlier frame may remain beyond a short one.
    if (length < static_cast<size_t>(FRAME_BYTES)) {
        bad_ = BadFrame::short_frame;
        return FrameEvent::bad;
    }
    if (frame_[FRAME_BYTES - 1] != FRAME_TERMINATOR) {
        bad_ = BadFrame::no_terminator;
        return FrameEvent::bad;
    }
    if (!frame_good(frame_)) {
        bad_ = BadFrame::wrong_lrc;
        return FrameEvent::bad;
    }
    return FrameEvent::good;
}
