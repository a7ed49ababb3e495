// src/platform/modem/commands.cpp — the modem's command interpreter: AT command lines, S-registers and
// result codes as Q, V and X ask for them.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/modem/modem.h"
#include "platform/modem/modem_internal.h"

namespace {
constexpr int NUMBER_CAP = 100000;   // digits beyond this only make the value wrong, never overflow

int number_at(const std::string& text, size_t* i) {
    int value = 0;
    while (*i < text.size() && std::isdigit(static_cast<unsigned char>(text[*i])))
        value = std::min(value * 10 + (text[(*i)++] - '0'), NUMBER_CAP);
    return value;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each code with the X levels that give it (bit n for Xn); below them it is NO CARRIER.
struct CodeText { const char* verbose; int numeric; unsigned x_levels; };
constexpr unsigned EVERY_X = 0x1F;

CodeText code_text(ResultCode code) {
    switch (code) {
    case ResultCode::ok: return {"OK", 0, EVERY_X};
    case ResultCode::connect: return {"CONNECT", 1, EVERY_X};
    case ResultCode::ring: return {"RING", 2, EVERY_X};
    case ResultCode::no_carrier: return {"NO CARRIER", 3, EVERY_X};
    case ResultCode::error: return {"ERROR", 4, EVERY_X};
    case ResultCode::no_dialtone: return {"NO DIALTONE", 6, 1u << 2 | 1u << 4};
    case ResultCode::busy: return {"BUSY", 7, 1u << 3 | 1u << 4};
    case ResultCode::no_answer: return {"NO ANSWER", 8, EVERY_X & ~1u};
    }
    return {"ERROR", 4, EVERY_X};
}

// The numeric codes of CONNECT at a speed, X1 and up; a speed not listed gives the bare code.
int connect_numeric(uint32_t baud) {
    struct Speed { uint32_t baud; int code; };
    static const Speed SPEEDS[] = {{1200, 5},   {2400, 10},  {4800, 11},  {9600, 12},  {7200, 13},
                                   {12000, 14}, {14400, 15}, {19200, 16}, {38400, 17}, {57600, 18},
                                   {115200, 19}};
    for (const Speed& s : SPEEDS)
        if (s.baud == baud) return s.code;
    return 1;
}
}  // namespace

std::string result_text(ResultCode code, bool verbose, int x_level, uint32_t connect_baud) {
    CodeText t = code_text(code);
    if ((t.x_levels >> x_level & 1u) == 0) t = code_text(ResultCode::no_carrier);
    bool with_speed = code == ResultCode::connect && x_level >= 1 && connect_baud != 0;
    if (!verbose) {
        int n = with_speed ? connect_numeric(connect_baud) : t.numeric;
        return std::to_string(n) + "\r";
    }
    std::string text = t.verbose;
    if (with_speed) text += " " + std::to_string(connect_baud);
    return "\r\n" + text + "\r\n";
}

void modem_detail::default_registers(uint8_t* s) {
    static const struct { int reg; uint8_t value; } DEFAULTS[] = {
        {S_RINGS_TO_ANSWER, 0}, {S_ESCAPE_CHAR, '+'}, {S_LINE_END, 13}, {S_LINE_FEED, 10}, {S_BACKSPACE, 8},
        {6, 2}, {S_CARRIER_WAIT, 50}, {8, 2}, {9, 6}, {10, 14}, {11, 95}, {S_GUARD_TIME, 50},
    };
    for (int i = 0; i <= S_VALUE_MAX; ++i) s[i] = 0;
    for (const auto& d : DEFAULTS) s[d.reg] = d.value;
}

// --- command mode -----------------------------------------------------------------------------

void HayesModem::command_byte(Nanos at, uint8_t byte) {
    if (echo_) to_pc(at, byte);
    if (byte == s_[modem_detail::S_LINE_END]) {
        std::string line;
        line.swap(line_);
        bool overflowed = line_overflowed_;
        line_overflowed_ = false;
        if (overflowed)
            refuse_long_line(at, line);
        else
            execute(at, line);
        line_.reserve(modem_detail::COMMAND_LINE_MAX);
    } else if (byte == s_[modem_detail::S_BACKSPACE]) {
        if (!line_.empty()) line_.pop_back();   // a character lost to a full line stays lost
    } else if (byte >= ' ' && line_.size() == modem_detail::COMMAND_LINE_MAX) {
        line_overflowed_ = true;
    } else if (byte >= ' ') {
        line_ += static_cast<char>(byte);
        // A/ repeats the last command line at once, without a CR.
        if (line_ == "A/" || line_ == "a/") {
            line_.clear();
            if (!last_line_.empty()) execute(at, last_line_);
        }
    }
}

// A line longer than the buffer is not run in part: cut, "S7=60" would become "S7=6". Without the
// prefix it was never a command, and says nothing.
void HayesModem::refuse_long_line(Nanos at, const std::string& kept) {
    if (keep_wire_log_) commands_.push_back(kept);
    bool command = upper(kept).find("AT") != std::string::npos;
    if (observer_ != nullptr) observer_->command(at, kept, true);
    if (command) result(at, ResultCode::error);
}

void HayesModem::execute(Nanos at, const std::string& line) {
    if (keep_wire_log_) commands_.push_back(line);
    std::string text = upper(line);
    if (text == "Z") {   // the program resets without the AT prefix, and this modem takes it
        if (observer_ != nullptr) observer_->command(at, line, false);
        last_line_ = line;
        reset(at);
        result(at, ResultCode::ok);
        return;
    }
    // Whatever came before the attention prefix is noise to the modem.
    size_t prefix = text.find("AT");
    if (prefix == std::string::npos) {
        if (observer_ != nullptr) observer_->command(at, line, true);
        return;
    }
    last_line_ = line.substr(prefix);
    bool refused = false;
    bool ok = execute_at(at, text.substr(prefix + 2), line.substr(prefix + 2), &refused);
    if (observer_ != nullptr) observer_->command(at, line, refused || prefix != 0);
    if (ok) result(at, ResultCode::ok);
}

// The commands after AT; false when one of them answered for itself (a dial) or failed.
bool HayesModem::execute_at(Nanos at, const std::string& text, const std::string& as_sent, bool* refused) {
    size_t i = 0;
    int& selected = selected_register_;
    auto refuse = [&]() {
        *refused = true;
        result(at, ResultCode::error);
        return false;
    };
    while (i < text.size()) {
        char c = text[i++];
        switch (c) {
        case ' ': break;
        case 'E': case 'Q': case 'V': case 'B': {
            int n = number_at(text, &i);
            if (n > 1) return refuse();
            if (c == 'E') echo_ = n == 1;
            if (c == 'Q') results_ = n == 0;
            if (c == 'V') verbose_ = n == 1;
            break;
        }
        case 'X': {
            int n = number_at(text, &i);
            if (n > 4) return refuse();
            x_level_ = n;
            break;
        }
        case 'L': case 'M':
            if (number_at(text, &i) > 3) return refuse();
            break;
        case '&': {
            char k = i < text.size() ? text[i++] : '\0';
            int n = number_at(text, &i);
            if (k == 'C' && n <= 1) amp_c_ = n;
            else if (k == 'D' && n <= 3) amp_d_ = n;
            else if (k == 'S' && n <= 1) amp_s_ = n;
            else if (k == 'F' && n == 0) reset(at);
            else if (k != 'K' && k != 'W') return refuse();   // flow control and storing: nothing to do
            update_signals(at);
            break;
        }
        case 'S':
            selected = number_at(text, &i);
            if (selected > modem_detail::S_VALUE_MAX) return refuse();
            break;
        case '=': {
            int value = number_at(text, &i);
            if (!set_register(selected, value)) return refuse();
            break;
        }
        case '?': {
            char value[4];
            std::snprintf(value, sizeof value, "%03d", s_[selected]);
            information(at, value);
            break;
        }
        case 'D': {
            if (in_call()) return refuse();
            size_t start = i < text.size() && (text[i] == 'T' || text[i] == 'P') ? i + 1 : i;
            dial(at, as_sent.substr(start));
            return false;
        }
        case 'A':   // no call ever rings in
            result(at, ResultCode::no_carrier);
            return false;
        case 'H': {
            int n = number_at(text, &i);
            if (n > 1) return refuse();
            if (n == 0) hang_up_call(at, "ATH0");
            break;   // H1 takes the line off the hook: no call, nothing to do
        }
        case 'Z':
            number_at(text, &i);
            reset(at);
            return true;   // what follows Z on the line is not read
        case 'O':
            number_at(text, &i);
            if (mode_ == Mode::online_command) {
                mode_ = Mode::data;
                last_data_at_ = at;
                result(at, ResultCode::connect);
            } else {
                result(at, ResultCode::no_carrier);
            }
            return false;
        default: return refuse();
        }
    }
    return true;
}

bool HayesModem::set_register(int reg, int value) {
    if (reg < 0 || reg > modem_detail::S_VALUE_MAX || value > modem_detail::S_VALUE_MAX) return false;
    s_[reg] = static_cast<uint8_t>(value);
    return true;
}

void HayesModem::reset(Nanos at) {
    if (mode_ != Mode::command) hang_up_call(at, "reset");
    echo_ = profile_.echo;
    results_ = profile_.results;
    verbose_ = true;
    x_level_ = 4;
    amp_c_ = 1;
    amp_d_ = profile_.ignores_dtr ? 0 : 2;
    amp_s_ = 0;
    modem_detail::default_registers(s_);
    update_signals(at);
}

// DCD and DSR as &C and &S now ask, where the change is the modem's own and not on its way.
void HayesModem::update_signals(Nanos at) {
    if (dcd_change_.at == NEVER && !profile_.carrier_never_drops) set_signal(Wire::dcd, &dcd_, dcd_wanted(), at);
    if (dsr_change_.at != NEVER) return;
    switch (dsr_rule()) {
    case SignalRule::with_carrier: set_signal(Wire::dsr, &dsr_, in_call(), at); break;
    case SignalRule::follows: set_signal(Wire::dsr, &dsr_, dtr_, at); break;
    case SignalRule::always: set_signal(Wire::dsr, &dsr_, true, at); break;
    case SignalRule::never: set_signal(Wire::dsr, &dsr_, false, at); break;
    }
}

void HayesModem::result(Nanos at, ResultCode code) {
    if (observer_ != nullptr) {
        std::string framed = result_text(code, true, x_level_, line_baud(line_settings_.divisor));
        observer_->result(at, framed.substr(2, framed.size() - 4));
    }
    if (!results_) return;
    for (char c : result_text(code, verbose_, x_level_, line_baud(line_settings_.divisor)))
        to_pc(at, static_cast<uint8_t>(c));
}

// Information text (a register's value) comes under Q1 too: only result codes are quiet.
void HayesModem::information(Nanos at, const std::string& text) {
    std::string framed = verbose_ ? "\r\n" + text + "\r\n" : text + "\r\n";
    for (char c : framed) to_pc(at, static_cast<uint8_t>(c));
}
