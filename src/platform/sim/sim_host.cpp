// src/platform/sim/sim_host.cpp — the simulated carrier's host: frames, checks, scripted replies,
// and its record of what it acknowledged.
#include "platform/sim/sim_host.h"

#include <algorithm>

#include "frame/frame.h"

namespace {
// What the host knows of the program's side, to tell whether an ACK was taken: after each frame
// the program discards up to 5 bytes, each waited for 2 ticks, then waits 270 ticks for the
// answer to a first sending and 90 to a resend. It starts its drain a bus access or two after
// it has written the frame's last byte, which is when the last but one began to go out: two
// character times before the frame's end.
constexpr int DRAIN_BYTES = 5;
constexpr int DRAIN_TICKS = 2;
constexpr int ANSWER_TICKS_FIRST = 270;
constexpr int ANSWER_TICKS_RESEND = 90;
constexpr Nanos DRAIN_STARTS_AFTER_WRITE = 2 * NANOS_PER_US;

bool good_frame(const std::string& frame) { return frame_good(reinterpret_cast<const uint8_t*>(frame.data())); }
}  // namespace

HostReply host_reply(std::vector<HostByte> bytes) {
    HostReply reply;
    reply.by_check = false;
    reply.bytes = std::move(bytes);
    return reply;
}

HostReply host_answer(uint8_t byte, Nanos after) { return host_reply({HostByte{after, byte}}); }

HostReply host_silence() { return host_reply({}); }

SimHost::SimHost(const DayClock& clock, const HostScript& script, bool keep_frames)
    : clock_(clock), script_(script), keep_frames_(keep_frames) {}

void SimHost::connected(Nanos, HostLink&) {
    started_ = false;
    frame_.clear();
    times_.clear();
}

void SimHost::received(Nanos at, uint8_t byte, HostLink& link) {
    if (!started_) {
        started_ = byte == FRAME_TERMINATOR;   // the lone CR opens the transfer; nothing before it is a frame
        return;
    }
    frame_ += static_cast<char>(byte);
    times_.push_back(at);
    if (frame_.size() == static_cast<size_t>(FRAME_BYTES)) frame_complete(link);
}

const HostReply& SimHost::reply_for(int record, int sending) const {
    static const HostReply by_check{};
    if (record >= static_cast<int>(script_.records.size())) return by_check;
    const std::vector<HostReply>& sendings = script_.records[record];
    return sending < static_cast<int>(sendings.size()) ? sendings[sending] : by_check;
}

// Without sequence numbers the host takes a frame for a resend when it repeats the last one and
// the last answer was not taken; two equal lines in a row, both acknowledged, still count twice.
void SimHost::frame_complete(HostLink& link) {
    Nanos end = times_.back();
    Nanos character = times_[FRAME_BYTES - 1] - times_[FRAME_BYTES - 2];
    bool good = good_frame(frame_);
    bool repeated = sendings_ > 0 && last_frame_ == frame_;
    if (record_ < 0 || !repeated || last_taken_) {
        ++record_;
        sending_ = 0;
    } else {
        ++sending_;
    }
    ++sendings_;
    last_frame_ = frame_;
    if (keep_frames_) frames_.push_back(frame_);
    if (!good) ++bad_frames_;

    const HostReply& reply = reply_for(record_, sending_);
    if (reply.by_check)
        send(link, end + HOST_ANSWER_DELAY, good ? HOST_ACK : HOST_NAK);
    else
        for (const HostByte& b : reply.bytes) send(link, end + b.after, b.byte);
    last_taken_ = follow_program(end, character, sending_ > 0);
    frame_.clear();
    times_.clear();
}

void SimHost::send(HostLink& link, Nanos arrives, uint8_t byte) {
    link.send(arrives, byte);
    sent_.push_back(Scheduled{arrives, byte, sendings_ - 1, record_, sending_});
}

void SimHost::note_ack(size_t frame, int record, int sending, bool taken) {
    ++acknowledged_count_;
    if (keep_frames_) acknowledged_.push_back(AcknowledgedFrame{frames_[frame], record, sending, taken});
}

Nanos SimHost::ticks_after(Nanos at, int ticks) const {
    for (int i = 0; i < ticks; ++i) at = clock_.next_tick(at);
    return at;
}

// Follows the program through its drain and its answer wait over the bytes the host has sent
// and the program has not yet read, in arrival order, moving into RBR no faster than one a
// character time; notes what became of each ACK. True when the answer the program judges for
// this frame is an ACK.
bool SimHost::follow_program(Nanos frame_end, Nanos character, bool resend) {
    // In arrival order, equal times as sent: an insertion sort, the bytes being a handful.
    std::vector<size_t>& order = order_;
    order.clear();
    for (size_t i = 0; i < sent_.size(); ++i) {
        size_t at = order.size();
        order.push_back(i);
        for (; at > 0 && sent_[order[at - 1]].arrives > sent_[i].arrives; --at) order[at] = order[at - 1];
        order[at] = i;
    }
    std::vector<Nanos>& loaded = loaded_;
    loaded.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k)
        loaded[k] = std::max(sent_[order[k]].arrives, k == 0 ? last_load_ + character : loaded[k - 1] + character);

    Nanos drain_from = frame_end - 2 * character + DRAIN_STARTS_AFTER_WRITE;
    size_t k = 0;
    int drained = 0;
    // Whatever came in while the frame went out waits in RBR, the newest having overrun the rest.
    while (k < order.size() && loaded[k] <= drain_from) discarded(sent_[order[k++]]);
    if (k > 0) drained = 1;
    Nanos t = drain_from;
    Nanos drain_end = t;
    for (;;) {
        if (drained == DRAIN_BYTES) {
            drain_end = t;
            break;
        }
        Nanos window = ticks_after(t, DRAIN_TICKS);
        if (k < order.size() && loaded[k] <= window) {
            t = loaded[k];
            discarded(sent_[order[k++]]);
            ++drained;
            continue;
        }
        drain_end = window;
        break;
    }
    Nanos wait_end = ticks_after(drain_end, resend ? ANSWER_TICKS_RESEND : ANSWER_TICKS_FIRST);
    bool acknowledged = false;
    if (k < order.size() && loaded[k] <= wait_end) {
        acknowledged = sent_[order[k]].byte == HOST_ACK;
        if (acknowledged) note_ack(sendings_ - 1, record_, sending_, true);
        ++k;
    }
    if (k > 0) last_load_ = loaded[k - 1];
    // What the program has read, or lost to an overrun, plays no further part: marked, then
    // left out in place, the rest keeping their order.
    for (size_t i = 0; i < k; ++i) sent_[order[i]].arrives = NEVER;
    sent_.erase(std::remove_if(sent_.begin(), sent_.end(), [](const Scheduled& b) { return b.arrives == NEVER; }),
                sent_.end());
    return acknowledged;
}

void SimHost::discarded(const Scheduled& byte) {
    if (byte.byte == HOST_ACK) note_ack(byte.for_frame, byte.record, byte.sending, false);
}

std::vector<std::string> SimHost::acknowledged_data() const {
    std::vector<std::string> data;
    for (const AcknowledgedFrame& f : acknowledged_) data.push_back(f.frame.substr(0, FRAME_DATA_BYTES));
    return data;
}
