// src/host/call/call.cpp — the host's side of the exchange for one call.
#include "host/call/call.h"

#include <algorithm>
#include <cstring>

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::open: return "open";
    case Outcome::complete: return "complete";
    case Outcome::cut_off: return "cut off";
    case Outcome::refused: return "refused";
    }
    return "?";
}

CallSession::CallSession(const CallLimits& limits, TimeNs answer_delay, TimeNs now)
    : limits_(limits), answer_delay_(answer_delay), started_(now), last_heard_(now), reader_(limits.preamble_bytes) {}

bool CallSession::wants_bytes() const {
    // While a frame is being stored or its ACK waits out the delay, the caller has nothing to
    // say: what it sends meanwhile stays in the socket, so a call holds one frame at a time.
    return !ended() && !storing_ && answer_ != ACK;
}

size_t CallSession::take(const uint8_t* bytes, size_t count, TimeNs at) {
    size_t taken = 0;
    if (count > 0) last_heard_ = at;
    while (taken < count && wants_bytes()) {
        if (!reader_.in_frame()) frame_start_ = at;
        FrameEvent event = reader_.take(bytes[taken++]);
        if (event != FrameEvent::none && !frame_read(event, at)) break;
    }
    return taken;
}

bool CallSession::frame_read(FrameEvent event, TimeNs at) {
    switch (event) {
    case FrameEvent::none:
        return true;
    case FrameEvent::ended:
        end(Outcome::complete, "EOT");
        return false;
    case FrameEvent::too_long:
        end(Outcome::cut_off, "too many bytes before the lone CR");
        return false;
    case FrameEvent::good:
    case FrameEvent::bad:
        break;
    }
    if (++counts_.frames > limits_.most_frames) {
        end(Outcome::cut_off, "too many frames");
        return false;
    }
    frame_end_ = at;
    if (event == FrameEvent::bad) {
        // A NAK not yet sent is replaced: the program sent one frame and takes one answer, and a
        // frame cut in two by a corrupted CR must not draw two.
        last_bad_ = bad_frame_name(reader_.bad());
        answer_ = NAK;
        answer_due_ = at + answer_delay_;
        return true;
    }
    good_frame(at);
    return false;
}

void CallSession::good_frame(TimeNs at) {
    const uint8_t* frame = reader_.frame();
    answer_ = 0;   // a pending NAK gives way to this frame's ACK
    claim_.sequence = stored_ + 1;
    std::memcpy(claim_.data, frame, FRAME_DATA_BYTES);
    claim_.lrc = frame[FRAME_LRC_AT];
    // The protocol cannot tell a resend from two equal lines: flag it, never drop or merge it.
    claim_.possible_resend = have_acknowledged_ && at - acknowledged_at_ <= RESEND_WINDOW &&
                             std::memcmp(acknowledged_, frame, FRAME_BYTES) == 0;
    storing_ = true;
}

void CallSession::stored(bool ok, TimeNs at) {
    storing_ = false;
    if (ended()) return;
    if (!ok) {
        end(Outcome::cut_off, "the store failed");
        return;
    }
    ++stored_;
    if (claim_.possible_resend) ++counts_.resends;
    answer_ = ACK;
    answer_due_ = std::max(frame_end_ + answer_delay_, at);
}

void CallSession::answered(TimeNs at) {
    if (answer_ == ACK) {
        ++counts_.acknowledged;
        std::memcpy(acknowledged_, claim_.data, FRAME_DATA_BYTES);
        acknowledged_[FRAME_LRC_AT] = claim_.lrc;
        acknowledged_[FRAME_BYTES - 1] = FRAME_TERMINATOR;
        have_acknowledged_ = true;
        acknowledged_at_ = at;
    } else if (answer_ == NAK) {
        ++counts_.naks;
    }
    answer_ = 0;
    last_heard_ = std::max(last_heard_, at);   // the caller's turn starts now
}

TimeNs CallSession::next_deadline() const {
    TimeNs deadline = std::min(started_ + limits_.longest, last_heard_ + limits_.idle);
    if (!reader_.started()) deadline = std::min(deadline, started_ + limits_.lone_cr);
    if (reader_.in_frame()) deadline = std::min(deadline, frame_start_ + limits_.frame);
    if (answer_ != 0) deadline = std::min(deadline, answer_due_);
    return deadline;
}

void CallSession::check_time(TimeNs now) {
    if (ended()) return;
    if (now >= started_ + limits_.longest) {
        end(Outcome::cut_off, "longest call reached");
    } else if (reader_.started() && !storing_ && answer_ == 0 && now >= last_heard_ + limits_.idle) {
        end(Outcome::cut_off, "idle");
    } else if (!reader_.started() && now >= started_ + limits_.lone_cr) {
        end(Outcome::cut_off, "no lone CR in time");
    } else if (reader_.in_frame() && now >= frame_start_ + limits_.frame) {
        end(Outcome::cut_off, "a frame too slow");
    }
}

void CallSession::end(Outcome outcome, const char* reason) {
    if (ended()) return;
    outcome_ = outcome;
    reason_ = reason;
    answer_ = 0;
}
