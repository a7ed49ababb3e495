// src/platform/linux/lines/rfc2217_codec.cpp — telnet framing and COM-PORT-OPTION, bytes only.
#include "platform/linux/lines/rfc2217_codec.h"

namespace {
// The 8250 counts a divisor of 0 as 65536: about 2 baud. A baud rate of 0 would ask the
// server for its current speed instead of setting one.
constexpr uint32_t SLOWEST_BAUD = 2;

uint8_t parity_code(uint8_t format) {
    if (!line_parity_enabled(format)) return PARITY_NONE;
    bool even = line_parity_even(format);
    // With stick parity the parity bit is constant, and the even bit chooses its level: set gives
    // 0 (space), clear gives 1 (mark).
    if (format & LCR_STICK) return even ? PARITY_SPACE : PARITY_MARK;
    return even ? PARITY_EVEN : PARITY_ODD;
}

uint8_t stop_code(uint8_t format) {
    if (line_stop_bits(format) == 1) return STOPSIZE_1;
    // The 8250's longer stop setting lasts one and a half bits with 5 data bits and two with any
    // other size.
    return line_data_bits(format) == 5 ? STOPSIZE_1_5 : STOPSIZE_2;
}
}  // namespace

void telnet_escape(const uint8_t* data, size_t count, Bytes* out) {
    for (size_t i = 0; i < count; ++i) {
        out->push_back(data[i]);
        // A lone 255 would start a telnet command at the peer, so the bytes 65 255 66 leave as 65
        // 255 255 66.
        if (data[i] == TELNET_IAC) out->push_back(TELNET_IAC);
    }
}

void telnet_option(uint8_t verb, uint8_t option, Bytes* out) {
    out->insert(out->end(), {TELNET_IAC, verb, option});
}

void com_port_command(uint8_t command, const uint8_t* value, size_t count, Bytes* out) {
    out->insert(out->end(), {TELNET_IAC, TELNET_SB, OPTION_COM_PORT, command});
    // Only the value is escaped; the framing around it must keep its single IACs. DTR on becomes
    // 255 250 44 5 8 255 240.
    telnet_escape(value, count, out);
    out->insert(out->end(), {TELNET_IAC, TELNET_SE});
}

void com_port_settings(const LineSettings& s, Bytes* out) {
    uint32_t baud = s.divisor == 0 ? SLOWEST_BAUD : line_baud(s.divisor);
    // The speed travels as four bytes, highest first: 9600 is 0x2580 and goes out as 00 00 25 80.
    const uint8_t speed[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    const uint8_t size = static_cast<uint8_t>(line_data_bits(s.format));
    const uint8_t parity = parity_code(s.format);
    const uint8_t stop = stop_code(s.format);
    com_port_command(CPO_SET_BAUDRATE, speed, sizeof speed, out);
    com_port_command(CPO_SET_DATASIZE, &size, 1, out);
    com_port_command(CPO_SET_PARITY, &parity, 1, out);
    com_port_command(CPO_SET_STOPSIZE, &stop, 1, out);
}

void com_port_control(uint8_t value, Bytes* out) { com_port_command(CPO_SET_CONTROL, &value, 1, out); }

// Drops the change bits and the ring: 0xF3 becomes 0xB0, which is CTS, DSR and DCD on.
uint8_t modem_state_msr(uint8_t state) { return state & (MSR_CTS | MSR_DSR | MSR_DCD); }

// The state lasts between calls, so a sequence may be split across socket reads at any byte. A
// data or option event sets only its own fields; the others keep what an earlier event left.
bool TelnetDecoder::feed(uint8_t byte, TelnetEvent* event) {
    switch (state_) {
    case State::normal:
        if (byte == TELNET_IAC) {
            state_ = State::iac;
            return false;
        }
        event->kind = TelnetEvent::Kind::data;
        event->byte = byte;
        return true;
    case State::iac: return after_iac(byte, event);
    case State::verb:
        state_ = State::normal;
        event->kind = TelnetEvent::Kind::option;
        event->byte = verb_;
        event->option = byte;
        return true;
    case State::sub_option:
        // Starts from a blank event, so the length and overflow of the previous subnegotiation
        // cannot leak into this one.
        sub_ = TelnetEvent{};
        sub_.kind = TelnetEvent::Kind::sub;
        sub_.option = byte;
        state_ = byte == TELNET_IAC ? State::sub_iac : State::sub;
        return false;
    case State::sub:
        if (byte == TELNET_IAC)
            state_ = State::sub_iac;
        else
            sub_byte(byte);
        return false;
    case State::sub_iac:
        // A doubled IAC is one payload byte of 255 and the subnegotiation goes on; a single one is
        // judged by the byte after it.
        if (byte == TELNET_IAC) {
            sub_byte(byte);
            state_ = State::sub;
            return false;
        }
        if (byte == TELNET_SE) {
            state_ = State::normal;
            *event = sub_;
            return true;
        }
        // IAC and a command inside a subnegotiation: the subnegotiation was cut off; the
        // command stands as sent.
        return after_iac(byte, event);
    }
    return false;
}

bool TelnetDecoder::after_iac(uint8_t byte, TelnetEvent* event) {
    // Set first, so a command with no operand ends here and the next byte is data again. Coming
    // from a cut-off subnegotiation, the partial payload is dropped without an event.
    state_ = State::normal;
    if (byte == TELNET_IAC) {
        event->kind = TelnetEvent::Kind::data;
        event->byte = byte;
        return true;
    }
    // 255 was handled above, so this takes exactly 251 to 254, the four verbs that are followed by
    // an option byte.
    if (byte >= TELNET_WILL) {
        verb_ = byte;
        state_ = State::verb;
    } else if (byte == TELNET_SB) {
        state_ = State::sub_option;
    }
    return false;   // NOP, GA and the rest mean nothing on a serial port
}

void TelnetDecoder::sub_byte(uint8_t byte) {
    // At 32 bytes the rest is discarded and `length` stays put, so the write never leaves the
    // array; the flag tells the reader that the payload is incomplete.
    if (sub_.length == TelnetEvent::PAYLOAD)
        sub_.overflow = true;
    else
        sub_.payload[sub_.length++] = byte;
}

bool TelnetOptions::wanted(uint8_t option) {
    return option == OPTION_BINARY || option == OPTION_SGA || option == OPTION_COM_PORT;
}

void TelnetOptions::start(Bytes* out) {
    for (uint8_t option : {OPTION_BINARY, OPTION_SGA, OPTION_COM_PORT}) {
        // Marking the request as asked is what lets received() take the peer's answer silently
        // instead of replying to it.
        us_[option] = State::asked;
        telnet_option(TELNET_WILL, option, out);
    }
    for (uint8_t option : {OPTION_BINARY, OPTION_SGA}) {
        him_[option] = State::asked;
        telnet_option(TELNET_DO, option, out);
    }
}

void TelnetOptions::received(uint8_t verb, uint8_t option, Bytes* out) {
    bool positive = verb == TELNET_WILL || verb == TELNET_DO;
    bool his = verb == TELNET_WILL || verb == TELNET_WONT;
    // WILL and WONT speak of the peer's side, DO and DONT of ours, and each side has its own state
    // for the same option.
    State& state = his ? him_[option] : us_[option];
    uint8_t yes = his ? TELNET_DO : TELNET_WILL;
    uint8_t no = his ? TELNET_DONT : TELNET_WONT;
    if (positive) {
        if (!wanted(option)) {
            telnet_option(no, option, out);
        } else if (state != State::yes) {
            // DO for an option in state no is answered WILL; in state asked it is the answer to
            // our request, so only the state changes.
            if (state == State::no) telnet_option(yes, option, out);
            state = State::yes;
        }
        return;
    }
    // Must come before the state is overwritten below: only a DONT that answers our pending offer
    // counts as a refusal.
    if (!his && option == OPTION_COM_PORT && state == State::asked) com_port_refused_ = true;
    if (state == State::yes) telnet_option(no, option, out);
    state = State::no;
}

bool TelnetOptions::com_port_agreed() const {
    return us_[OPTION_COM_PORT] == State::yes || him_[OPTION_COM_PORT] == State::yes;
}

// The flag is never cleared, so a later agreement from either side has to outweigh it here.
bool TelnetOptions::com_port_refused() const { return com_port_refused_ && !com_port_agreed(); }
