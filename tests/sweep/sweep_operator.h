// tests/sweep/sweep_rig.h — the cast of one random run: an operator who presses ESC at set
// moments and answers every prompt as it comes, and a carrier's host with a seeded temper.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_modem.h"
#include "sweep/sweep_plan.h"

constexpr uint8_t KEY_ESCAPE = 27;

// The operator: ESC and other keys go into the key queue at their moments (the machine never
// idles past one), and a key is typed only once the program waits for one, fitting the prompt
// on the screen.
class SweepMachine : public SimMachine {
public:
    struct PopupAnswer { char drive; char answer; bool line_touched; };   // the port, before this popup

    SweepMachine(const SimOptions& options, const RunPlan& plan) : SimMachine(options), rng_(plan.operator_seed) {
        for (Nanos at : plan.esc_at) timed_.push_back(TimedKey{at, KEY_ESCAPE, -1});
        timed_.insert(timed_.end(), plan.noise.begin(), plan.noise.end());
        std::stable_sort(timed_.begin(), timed_.end(), [](const TimedKey& a, const TimedKey& b) { return a.at < b.at; });
    }

    Nanos machine_next_event() override { return next_ < timed_.size() ? timed_[next_].at : NEVER; }
    void bus_access() override {
        SimMachine::bus_access();
        type_due_keys();
    }
    void idle_until(Nanos deadline) override {
        SimMachine::idle_until(deadline);
        type_due_keys();
    }
    void wait_for_key() override {
        if (text_at(28, 14, 26) == "[A]bort  [R]etry  [I]gnore") {
            answer_popup();
            return;
        }
        static const uint8_t ANY[] = {'x', ' ', '\r', 'y', KEY_ESCAPE, 3, 26};
        key(rng_.one_of(ANY));
    }

    std::vector<PopupAnswer> popups;

private:
    void type_due_keys() {
        for (; next_ < timed_.size() && timed_[next_].at <= now(); ++next_) {
            const TimedKey& k = timed_[next_];
            if (k.scan >= 0)
                extended_key(static_cast<uint8_t>(k.scan), k.at);
            else
                key(k.key, k.at);
        }
    }
    // Mostly Retry or Ignore, rarely Abort, in either case; now and then first a key the popup
    // ignores, or a function key whose scan code is one of the letters (F7, Ins, PgUp, Alt-F2).
    void answer_popup() {
        std::string line = text_at(20, 12, 39);
        size_t drive = line.find("on drive ");
        char letter = drive == std::string::npos ? '?' : line[drive + 9];
        int draw = rng_.below(100);
        char answer = draw < 55 ? 'r' : draw < 94 ? 'i' : 'a';
        popups.push_back(PopupAnswer{letter, answer, uart_accesses() > 0});
        static const uint8_t LETTER_SCANS[] = {65, 82, 73, 105};
        if (rng_.percent(10)) key('z');
        if (rng_.percent(10)) extended_key(rng_.one_of(LETTER_SCANS));
        key(static_cast<uint8_t>(rng_.percent(50) ? answer : answer - 'a' + 'A'));
    }

    std::vector<TimedKey> timed_;
    size_t next_ = 0;
    Rng rng_;
};

inline uint8_t host_lrc(const std::string& data) {
    uint8_t v = 0;
    for (char c : data) v = static_cast<uint8_t>((static_cast<uint8_t>(c) ^ v) & 0x7F);
    return static_cast<uint8_t>(v < 33 ? v + 33 : v);
}

// After the lone CR the host cuts the stream into 112-byte frames and answers each one. The
// program's drain ends at most 2 ticks after a frame has gone: an answer 200 ms or more after the
// frame is one it takes. It starts up to two character times before the frame's last bit has left
// and lasts at least one tick, so an answer a few ms after the frame lands in it only where two
// characters take well under a tick; at slower rates the host answers plainly instead.
class SweepHost : public CarrierHost {
public:
    enum class Answer { ack, nak, other, ff, none, drained_then_ack, drained_only, stray_then_ack };
    struct Sending {
        std::string data;       // the 110 data bytes
        bool well_formed;       // its LRC and CR right
        Answer answer;
        bool ack_taken;         // an ACK the program reads once its drain is over
    };
    static constexpr size_t FRAME = 112;
    static constexpr uint8_t ACK = 6, NAK = 21;
    static constexpr Nanos TAKEN = 200 * NANOS_PER_MS;
    static constexpr Nanos LATER = 350 * NANOS_PER_MS;
    static constexpr Nanos IN_DRAIN = 2 * NANOS_PER_MS;

    static constexpr Nanos DRAIN_SURELY_LONGER = 45 * NANOS_PER_MS;

    SweepHost(uint32_t seed, bool acks_all, Nanos character)
        : rng_(seed), acks_all_(acks_all), drain_reachable_(2 * character + IN_DRAIN < DRAIN_SURELY_LONGER) {}

    void received(Nanos at, uint8_t byte, HostLink& link) override {
        if (!started_) {
            started_ = byte == '\r';
            return;
        }
        frame_ += static_cast<char>(byte);
        if (frame_.size() < FRAME) return;
        Sending s{frame_.substr(0, FRAME - 2), false, draw(), false};
        s.well_formed = static_cast<uint8_t>(frame_[FRAME - 2]) == host_lrc(s.data) && frame_[FRAME - 1] == '\r';
        if (!s.well_formed && s.answer == Answer::ack) s.answer = Answer::nak;
        s.ack_taken = answer(at, s.answer, link);
        sendings.push_back(s);
        frame_.clear();
    }

    // The data of the frames whose ACK the program takes, in order.
    std::vector<std::string> acks_taken() const {
        std::vector<std::string> out;
        for (const Sending& s : sendings)
            if (s.ack_taken) out.push_back(s.data);
        return out;
    }

    std::vector<Sending> sendings;

private:
    Answer draw() {
        if (acks_all_) return Answer::ack;
        int d = rng_.below(100);
        Answer a = d < 62 ? Answer::ack : d < 74 ? Answer::nak : d < 80 ? Answer::other : d < 82 ? Answer::ff
                 : d < 84 ? Answer::none : d < 90 ? Answer::drained_then_ack : d < 92 ? Answer::drained_only
                                                    : Answer::stray_then_ack;
        bool in_drain = a == Answer::drained_then_ack || a == Answer::drained_only || a == Answer::stray_then_ack;
        return in_drain && !drain_reachable_ ? Answer::ack : a;
    }

    bool answer(Nanos at, Answer a, HostLink& link) {
        switch (a) {
        case Answer::ack: link.send(at + TAKEN, ACK); return true;
        case Answer::nak: link.send(at + TAKEN, NAK); return false;
        case Answer::other: {
            uint8_t byte;
            do byte = static_cast<uint8_t>(rng_.below(255)); while (byte == ACK || byte == NAK);
            link.send(at + TAKEN, byte);
            return false;
        }
        case Answer::ff: link.send(at + TAKEN, 0xFF); return false;
        case Answer::none: return false;
        case Answer::drained_then_ack: link.send(at + IN_DRAIN, ACK); link.send(at + LATER, ACK); return true;
        case Answer::drained_only: link.send(at + IN_DRAIN, ACK); return false;
        case Answer::stray_then_ack:
            for (int i = rng_.between(1, 2); i > 0; --i) link.send(at + IN_DRAIN, static_cast<uint8_t>(rng_.between(32, 126)));
            link.send(at + LATER, ACK);
            return true;
        }
        return false;
    }

    Rng rng_;
    bool acks_all_;
    bool drain_reachable_;
    bool started_ = false;
    std::string frame_;
};
