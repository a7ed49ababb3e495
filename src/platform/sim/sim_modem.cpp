// src/platform/sim/sim_modem.cpp — the simulated Hayes modem: command mode, dialling, data mode
// with the escape, hang-up by command or DTR; everything on the wire logged.
#include "platform/sim/sim_modem.h"

#include <algorithm>
#include <cctype>

#include "platform/i8250.h"

namespace {
constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint8_t BACKSPACE = 8;
constexpr uint8_t ESCAPE_CHAR = '+';
constexpr int ESCAPE_PLUSES = 3;
constexpr int S7_DEFAULT_SECONDS = 50;
constexpr Nanos GUARD_DEFAULT = NANOS_PER_SECOND;    // S12 = 50 fiftieths
constexpr Nanos S12_UNIT = 20 * NANOS_PER_MS;
constexpr size_t COMMAND_LINE_MAX = 40;

int number_at(const std::string& text, size_t* i) {
    int value = 0;
    while (*i < text.size() && std::isdigit(static_cast<unsigned char>(text[*i])))
        value = value * 10 + (text[(*i)++] - '0');
    return value;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

SimModem::SimModem(const ModemScenario& scenario, CarrierHost* host)
    : scenario_(scenario),
      host_(host),
      dtr_((scenario.initial_mcr & MCR_DTR) != 0),
      rts_((scenario.initial_mcr & MCR_RTS) != 0),
      dsr_(scenario.dsr == SignalRule::always || (scenario.dsr == SignalRule::follows && dtr_)),
      cts_(scenario.cts == SignalRule::always || (scenario.cts == SignalRule::follows && rts_)),
      echo_(scenario.echo),
      results_(scenario.results),
      s7_seconds_(S7_DEFAULT_SECONDS),
      guard_(GUARD_DEFAULT) {}

void SimModem::log(Nanos at, Wire what, uint8_t byte, bool on, LineSettings s) {
    wire_.push_back(WireEvent{at, what, byte, on, s});
}

// --- time -----------------------------------------------------------------------------------

Nanos SimModem::next_due() const {
    Nanos next = std::min({dsr_change_.at, cts_change_.at, dcd_change_.at, connect_at_, give_up_at_, escape_at_});
    if (!scheduled_.empty()) next = std::min(next, scheduled_.begin()->first);
    return next;
}

void SimModem::apply_due(Nanos at) {
    if (dsr_change_.at == at) {
        dsr_change_.at = NEVER;
        set_signal(Wire::dsr, &dsr_, dsr_change_.on, at);
    } else if (cts_change_.at == at) {
        cts_change_.at = NEVER;
        set_signal(Wire::cts, &cts_, cts_change_.on, at);
    } else if (dcd_change_.at == at) {
        dcd_change_.at = NEVER;
        set_signal(Wire::dcd, &dcd_, dcd_change_.on, at);
        if (scenario_.dsr == SignalRule::with_carrier) set_signal(Wire::dsr, &dsr_, dcd_, at);
    } else if (connect_at_ == at) {
        connect_at_ = NEVER;
        connect(at);
    } else if (give_up_at_ == at) {
        give_up_at_ = NEVER;
        mode_ = Mode::command;
        result(at, "NO CARRIER");
    } else if (escape_at_ == at) {
        escape_at_ = NEVER;
        pluses_ = 0;
        mode_ = Mode::online_command;
        result(at, "OK");
    } else {
        auto first = scheduled_.begin();
        arrived_.emplace_back(first->first, first->second.byte);
        log(first->first, Wire::to_pc, first->second.byte);
        scheduled_.erase(first);
    }
}

// Everything the modem does by itself happens here, in time order, before it hears the PC.
void SimModem::advance(Nanos to) {
    for (Nanos due = next_due(); due <= to; due = next_due()) apply_due(due);
    now_ = std::max(now_, to);
}

void SimModem::set_signal(Wire which, bool* state, bool on, Nanos at) {
    if (*state == on) return;
    *state = on;
    log(at, which, 0, on);
}

// --- the Line ---------------------------------------------------------------------------------

void SimModem::settings(Nanos at, const LineSettings& s) {
    advance(at);
    log(at, Wire::settings, 0, false, s);
}

void SimModem::control(Nanos at, bool dtr, bool rts) {
    advance(at);
    if (dtr != dtr_) {
        dtr_ = dtr;
        log(at, Wire::dtr, 0, dtr);
        if (scenario_.dsr == SignalRule::follows) dsr_change_ = Pending{at + scenario_.dsr_delay, dtr};
        if (!dtr && !scenario_.ignores_dtr && mode_ != Mode::command) hang_up_call(at);
    }
    if (rts != rts_) {
        rts_ = rts;
        log(at, Wire::rts, 0, rts);
        if (scenario_.cts == SignalRule::follows) cts_change_ = Pending{at + scenario_.cts_delay, rts};
    }
}

// A break is no data: it neither reaches the host nor spoils the escape's guard time.
void SimModem::line_break(Nanos at, bool on) {
    advance(at);
    break_ = on;
    log(at, Wire::brk, 0, on);
}

void SimModem::transmit(Nanos at, uint8_t byte) {
    advance(at);
    log(at, Wire::to_modem, byte);
    switch (mode_) {
    case Mode::command:
    case Mode::online_command: command_byte(at, byte); break;
    case Mode::dialling: break;   // the program sends nothing while it waits for the carrier
    case Mode::data: data_byte(at, byte); break;
    }
}

bool SimModem::receive(Nanos until, uint8_t* byte, Nanos* arrived) {
    advance(until);
    if (arrived_.empty()) return false;
    *arrived = arrived_.front().first;
    *byte = arrived_.front().second;
    arrived_.pop_front();
    return true;
}

uint8_t SimModem::modem_status(Nanos at) {
    advance(at);
    return static_cast<uint8_t>((cts_ ? MSR_CTS : 0) | (dsr_ ? MSR_DSR : 0) | (dcd_ ? MSR_DCD : 0));
}

Nanos SimModem::next_event(Nanos after) {
    advance(after);
    return next_due();
}

// --- command mode -----------------------------------------------------------------------------

void SimModem::command_byte(Nanos at, uint8_t byte) {
    if (echo_) queue(at, byte, false);
    if (byte == CR) {
        std::string line = line_;
        line_.clear();
        execute(at, line);
    } else if (byte == BACKSPACE) {
        if (!line_.empty()) line_.pop_back();
    } else if (byte >= ' ' && line_.size() < COMMAND_LINE_MAX) {
        line_ += static_cast<char>(byte);
    }
}

void SimModem::execute(Nanos at, const std::string& line) {
    commands_.push_back(line);
    std::string text = upper(line);
    if (text == "Z") {   // the program resets without the AT prefix, and this modem takes it
        reset(at);
        result(at, "OK");
        return;
    }
    // Whatever came before the attention prefix is noise to the modem.
    size_t prefix = text.find("AT");
    if (prefix == std::string::npos) return;
    if (execute_at(at, text.substr(prefix + 2), line.substr(prefix + 2))) result(at, "OK");
}

// The commands after AT; false when one of them answered for itself (a dial) or failed.
bool SimModem::execute_at(Nanos at, const std::string& text, const std::string& as_sent) {
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i++];
        if (c == ' ') continue;
        switch (c) {
        case 'E': echo_ = number_at(text, &i) != 0; break;
        case 'Q': results_ = number_at(text, &i) == 0; break;
        case 'V': case 'X': case 'L': case 'M': number_at(text, &i); break;
        case '&': if (i < text.size()) ++i; number_at(text, &i); break;
        case 'S': {
            int reg = number_at(text, &i);
            if (i < text.size() && text[i] == '=') {
                ++i;
                int value = number_at(text, &i);
                if (reg == 7) s7_seconds_ = value;
                if (reg == 12) guard_ = value * S12_UNIT;
            }
            break;
        }
        case 'D': {
            size_t start = i < text.size() && (text[i] == 'T' || text[i] == 'P') ? i + 1 : i;
            dial(at, as_sent.substr(start));
            return false;
        }
        case 'H':
            number_at(text, &i);
            hang_up_call(at);
            break;
        case 'Z':
            reset(at);
            return true;
        case 'O':
            number_at(text, &i);
            if (mode_ == Mode::online_command) {
                mode_ = Mode::data;
                last_data_at_ = at;
                result(at, "CONNECT");
                return false;
            }
            result(at, "NO CARRIER");
            return false;
        default:
            result(at, "ERROR");
            return false;
        }
    }
    return true;
}

void SimModem::reset(Nanos at) {
    if (mode_ != Mode::command) hang_up_call(at);
    echo_ = scenario_.echo;
    results_ = scenario_.results;
    s7_seconds_ = S7_DEFAULT_SECONDS;
    guard_ = GUARD_DEFAULT;
}

void SimModem::result(Nanos at, const char* text) {
    if (!results_) return;
    for (const char* c = text; *c != '\0'; ++c) queue(at, static_cast<uint8_t>(*c), false);
    queue(at, CR, false);
    queue(at, LF, false);
}

void SimModem::queue(Nanos at, uint8_t byte, bool from_host) {
    scheduled_.emplace(std::max(at, now_), Outgoing{byte, from_host});
}

// --- the call ---------------------------------------------------------------------------------

void SimModem::dial(Nanos at, const std::string& number) {
    dialled_ = number;
    mode_ = Mode::dialling;
    Nanos wait = s7_seconds_ * NANOS_PER_SECOND;
    if (scenario_.answers && (!scenario_.gives_up_after_s7 || scenario_.carrier_delay <= wait))
        connect_at_ = at + scenario_.carrier_delay;
    else
        give_up_at_ = at + wait;
}

void SimModem::connect(Nanos at) {
    mode_ = Mode::data;
    dcd_change_.at = NEVER;
    set_signal(Wire::dcd, &dcd_, true, at);
    if (scenario_.dsr == SignalRule::with_carrier) set_signal(Wire::dsr, &dsr_, true, at);
    if (scenario_.cts == SignalRule::with_carrier) set_signal(Wire::cts, &cts_, true, at);
    result(at, "CONNECT");
    for (char c : scenario_.after_connect) queue(at, static_cast<uint8_t>(c), true);
    last_data_at_ = at;
    pluses_ = 0;
    if (host_ != nullptr) host_->connected(at, *this);
}

void SimModem::hang_up_call(Nanos at) {
    bool was_in_call = in_call();
    mode_ = Mode::command;
    connect_at_ = give_up_at_ = escape_at_ = NEVER;
    pluses_ = 0;
    // Whatever the host had still on its way dies with the call.
    for (auto it = scheduled_.begin(); it != scheduled_.end();)
        it = it->second.from_host ? scheduled_.erase(it) : std::next(it);
    if (!was_in_call) return;
    if (!scenario_.carrier_never_drops) dcd_change_ = Pending{at + scenario_.hang_up_delay, false};
    if (host_ != nullptr) host_->disconnected(at);
}

// --- data mode --------------------------------------------------------------------------------

// "+++" is the escape only with a guard time of silence before it, the three close together,
// and a guard time of silence after it; anything else is data like any other byte.
void SimModem::data_byte(Nanos at, uint8_t byte) {
    bool escape_goes_on = false;
    if (byte == ESCAPE_CHAR) {
        if (pluses_ == 0)
            escape_goes_on = at - last_data_at_ >= guard_;
        else if (pluses_ < ESCAPE_PLUSES)
            escape_goes_on = at - last_plus_at_ < guard_;
    }
    if (escape_goes_on) {
        last_plus_at_ = at;
        if (++pluses_ == ESCAPE_PLUSES) escape_at_ = at + guard_;
    } else {
        pluses_ = 0;
        escape_at_ = NEVER;
    }
    last_data_at_ = at;
    if (host_ != nullptr) host_->received(at, byte, *this);
}

void SimModem::deliver(Nanos at, const std::string& bytes) {
    for (char c : bytes) queue(at, static_cast<uint8_t>(c), false);
}

void SimModem::send(Nanos at, uint8_t byte) {
    if (mode_ == Mode::data || mode_ == Mode::online_command) queue(at, byte, true);
}
