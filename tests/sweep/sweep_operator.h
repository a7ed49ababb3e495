// tests/sweep/sweep_operator.h — the operator of one random run: presses ESC and other keys at set
// moments, and answers every prompt as it comes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_modem.h"
#include "support/sim_fixture.h"
#include "sweep/sweep_plan.h"

constexpr uint8_t KEY_ESCAPE = 27;

inline bool shows_popup(const SimMachine& machine) { return machine.text_at(28, 14, 26) == "[A]bort  [R]etry  [I]gnore"; }

// The operator: ESC and other keys go into the key queue at their moments (the machine never
// idles past one), and a key is typed only once the program waits for one, fitting the prompt
// on the screen.
class SweepMachine : public SimMachine {
public:
    struct PopupAnswer { char drive; char answer; bool line_touched; };   // the port, before this popup

    SweepMachine(const SimOptions& options, const RunPlan& plan)
        : SimMachine(options), rng_(plan.operator_seed), answers_(plan.popup_answers) {
        files.before_call = [this](const FileCallRecord&) { line_touched_at_call.push_back(uart_accesses() > 0); };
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
    void key_wait_begins() override {
        SimMachine::key_wait_begins();
        if (!escape_prompted && status_line(video, 1) == StatusMessage[MSG_USER_DISCONNECT]) {
            escape_prompted = true;
            bytes_out_before_escape = bytes_out_so_far();
            reads_before_escape = files.reads;
        }
    }
    void wait_for_key() override {
        if (shows_popup(*this)) {
            answer_popup();
            return;
        }
        static const uint8_t ANY[] = {'x', ' ', '\r', 'y', KEY_ESCAPE, 3, 26};
        key(rng_.one_of(ANY));
    }

    std::vector<PopupAnswer> popups;
    std::vector<bool> line_touched_at_call;   // for each of files.calls: the port, before the call
    bool escape_prompted = false;             // the abort sequence has asked for its key; then:
    size_t bytes_out_before_escape = 0;
    int reads_before_escape = 0;
    const SimModem* modem = nullptr;

private:
    size_t bytes_out_so_far() const {
        size_t n = 0;
        if (modem != nullptr)
            for (const WireEvent& e : modem->wire()) n += e.what == Wire::to_modem ? 1 : 0;
        return n;
    }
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
        if (!answers_.empty()) answer = answers_[std::min(popups.size(), answers_.size() - 1)];
        popups.push_back(PopupAnswer{letter, answer, uart_accesses() > 0});
        static const uint8_t LETTER_SCANS[] = {65, 82, 73, 105};
        if (rng_.percent(10)) key('z');
        if (rng_.percent(10)) extended_key(rng_.one_of(LETTER_SCANS));
        key(static_cast<uint8_t>(rng_.percent(50) ? answer : answer - 'a' + 'A'));
    }

    std::vector<TimedKey> timed_;
    size_t next_ = 0;
    Rng rng_;
    std::string answers_;
};
