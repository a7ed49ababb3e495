// src/platform/sim/sim_modem.cpp — the simulated call behind the shared modem: the answer after
// its delay, the host's bytes at their times, and nothing left of either once the call is down.
#include "platform/sim/sim_modem.h"

#include <algorithm>

// Plays the far end of a call from two sources of timed events: the pending answer and the queue
// of host bytes. The host replies through link_ into from_host(), which only queues; advance()
// later hands the bytes over in time order, and a hang-up empties both sources.
void SimCall::dial(Nanos at, const std::string&) {
    if (scenario_.answers) answer_at_ = at + scenario_.carrier_delay;
}

void SimCall::send(Nanos at, uint8_t byte) {
    if (up_ && host_ != nullptr) host_->received(at, byte, link_);
}

void SimCall::from_host(Nanos at, uint8_t byte) {
    if (!up_) return;
    // A time already past becomes now_. upper_bound then places the byte after those due at the
    // same moment: with 10, 20, 20 queued, another 20 goes last.
    Nanos when = std::max(at, now_);
    auto later = std::upper_bound(scheduled_.begin(), scheduled_.end(), when,
                                  [](Nanos t, const std::pair<Nanos, uint8_t>& b) { return t < b.first; });
    scheduled_.insert(later, {when, byte});
}

// Whatever the host had still on its way dies with the call.
void SimCall::hang_up(Nanos at, const char*) {
    // The host hears of a disconnection only if the call had come up, and once per call.
    bool was_up = up_;
    up_ = false;
    answer_at_ = NEVER;
    scheduled_.clear();
    if (was_up && host_ != nullptr) host_->disconnected(at);
}

Nanos SimCall::next_event() const {
    Nanos next = answer_at_;
    if (!scheduled_.empty()) next = std::min(next, scheduled_.begin()->first);
    return next;
}

void SimCall::advance(Nanos to, CallEvents& events) {
    // The next event is looked up afresh on each pass, because a callback may queue bytes or end
    // the call; a reply due by `to` still goes out in this same advance.
    for (Nanos due = next_event(); due <= to; due = next_event()) {
        now_ = due;
        if (answer_at_ == due) {
            answer_at_ = NEVER;
            // Set before connected() runs, since from_host() drops whatever the host sends while
            // the call is down.
            up_ = true;
            events.answered(due);
            for (char c : scenario_.after_connect) events.far_byte(due, static_cast<uint8_t>(c));
            if (host_ != nullptr) host_->connected(due, link_);
        } else {
            uint8_t byte = scheduled_.front().second;
            scheduled_.erase(scheduled_.begin());
            events.far_byte(due, byte);
        }
    }
    now_ = std::max(now_, to);
}

SimModem::SimModem(const ModemScenario& scenario, CarrierHost* host, bool keep_wire_log)
    : ForwardingLine(&modem_), call_(scenario, host), modem_(scenario, &call_, keep_wire_log), keep_reads_(keep_wire_log) {}

void SimModem::byte_read(Nanos at, uint8_t byte, Nanos arrived) {
    if (keep_reads_) reads_.push_back(ProgramRead{at, byte, arrived});
    call_.program_read(at, byte, arrived);
}

void SimModem::deliver(Nanos at, const std::string& bytes) {
    for (char c : bytes) modem_.deliver(at, static_cast<uint8_t>(c));
}
