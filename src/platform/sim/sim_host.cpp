// src/platform/sim/sim_host.cpp — the simulated carrier's host: frames, checks, scripted replies,
// and its record of what it acknowledged.
#include "platform/sim/sim_host.h"

#include <algorithm>

#include "frame/frame.h"

namespace {
constexpr uint8_t EOT = 4;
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

namespace {
constexpr size_t PENDING_ROOM = 4;   // one a hang-up; a call hangs up once
}  // namespace

SimHost::SimHost(const DayClock&, const HostScript& script, bool keep_frames)
    : script_(script), keep_frames_(keep_frames) {
    // The ACK read last at a hang-up waits here; the room is taken now, not at the hang-up.
    pending_.reserve(PENDING_ROOM);
}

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
    if (frame_.empty()) settle_answers(at, byte == EOT);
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
// the program did not take an ACK for it; two equal lines in a row, both taken, count twice.
void SimHost::frame_complete(HostLink& link) {
    Nanos end = times_.back();
    // What began with an EOT was a line after all: the ACK read before it was taken.
    for (AcknowledgedFrame& f : pending_) {
        f.taken = true;
        ++settled_acks_;
        if (keep_frames_) acknowledged_.push_back(f);
    }
    pending_.clear();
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
    frame_.clear();
    times_.clear();
}

void SimHost::send(HostLink& link, Nanos arrives, uint8_t byte) {
    link.send(arrives, byte);
    sent_.push_back(Scheduled{arrives, byte, sendings_ - 1, record_, sending_});
}

const std::string& SimHost::text_of(size_t frame) const {
    static const std::string not_kept;
    return keep_frames_ ? frames_[frame] : not_kept;
}

void SimHost::settled(size_t frame, int record, int sending, bool taken) {
    ++settled_acks_;
    if (keep_frames_) acknowledged_.push_back(AcknowledgedFrame{frames_[frame], record, sending, taken});
}

void SimHost::program_read(Nanos, uint8_t byte, Nanos arrived) {
    read_since_sending_ = true;
    last_read_ = byte;
    last_read_arrived_ = arrived;
}

// The program sends again: the last byte it read was the answer it judged (it reads nothing while
// a frame goes out, and sends no frame after a silence), so an ACK there was taken. Every ACK that
// had reached it by now and was not that byte was drained or overrun. At the hang-up's EOT the
// ACK read last stays pending: taken, or drained before a silence, only the program's count says.
void SimHost::settle_answers(Nanos at, bool hang_up) {
    if (sendings_ == 0) return;
    // The ACK read last: the latest to have come by the time it was read.
    size_t answer = sent_.size();
    if (read_since_sending_ && last_read_ == HOST_ACK)
        for (size_t i = 0; i < sent_.size(); ++i) {
            const Scheduled& b = sent_[i];
            if (b.byte == HOST_ACK && b.arrives <= last_read_arrived_ && (answer == sent_.size() || b.arrives >= sent_[answer].arrives))
                answer = i;
        }
    last_taken_ = answer != sent_.size();
    // The bytes still on their way stay, in order, in the row's own room.
    size_t left = 0;
    for (size_t i = 0; i < sent_.size(); ++i) {
        const Scheduled b = sent_[i];
        if (b.arrives > at) {
            sent_[left++] = b;
            continue;
        }
        if (b.byte != HOST_ACK) continue;
        if (i == answer && hang_up)
            pending_.push_back(AcknowledgedFrame{text_of(sendings_ - 1), record_, sending_, false});
        else if (i == answer)
            settled(sendings_ - 1, record_, sending_, true);
        else
            settled(b.for_frame, b.record, b.sending, false);
    }
    sent_.resize(left);
    read_since_sending_ = false;
}

std::vector<std::string> SimHost::acknowledged_data() const {
    std::vector<std::string> data;
    for (const AcknowledgedFrame& f : acknowledged_) data.push_back(f.frame.substr(0, FRAME_DATA_BYTES));
    for (const AcknowledgedFrame& f : pending_) data.push_back(f.frame.substr(0, FRAME_DATA_BYTES));
    return data;
}
