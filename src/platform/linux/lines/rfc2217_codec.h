// src/platform/linux/lines/rfc2217_codec.h — the telnet framing of a network serial port: IAC
// escaping, option negotiation, and the COM-PORT-OPTION commands and notifications. Pure: bytes
// in, bytes and events out, no socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/i8250.h"
#include "platform/pc/line.h"

using Bytes = std::vector<uint8_t>;

constexpr uint8_t TELNET_IAC = 255, TELNET_DONT = 254, TELNET_DO = 253, TELNET_WONT = 252,
                  TELNET_WILL = 251, TELNET_SB = 250, TELNET_SE = 240;
constexpr uint8_t OPTION_BINARY = 0, OPTION_ECHO = 1, OPTION_SGA = 3, OPTION_COM_PORT = 44;

// COM-PORT-OPTION commands from the client; the server's answers and notifications add 100.
constexpr uint8_t CPO_SET_BAUDRATE = 1, CPO_SET_DATASIZE = 2, CPO_SET_PARITY = 3,
                  CPO_SET_STOPSIZE = 4, CPO_SET_CONTROL = 5, CPO_NOTIFY_LINESTATE = 6,
                  CPO_NOTIFY_MODEMSTATE = 7, CPO_SET_MODEMSTATE_MASK = 11;
constexpr uint8_t CPO_SERVER = 100;

constexpr uint8_t CONTROL_NO_FLOW = 1, CONTROL_BREAK_ON = 5, CONTROL_BREAK_OFF = 6,
                  CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9, CONTROL_RTS_ON = 11, CONTROL_RTS_OFF = 12;
constexpr uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5;
constexpr uint8_t STOPSIZE_1 = 1, STOPSIZE_2 = 2, STOPSIZE_1_5 = 3;

// Modem-state bits sit where the 8250's MSR keeps the same lines; the low nibble holds changes.
constexpr uint8_t MODEMSTATE_CTS = 0x10, MODEMSTATE_DSR = 0x20, MODEMSTATE_DCD = 0x80;
constexpr uint8_t MODEMSTATE_DELTA_CTS = 0x01, MODEMSTATE_DELTA_DSR = 0x02, MODEMSTATE_DELTA_DCD = 0x08;
static_assert(MODEMSTATE_CTS == MSR_CTS && MODEMSTATE_DSR == MSR_DSR && MODEMSTATE_DCD == MSR_DCD,
              "modem-state bits are the MSR's");
// Levels and changes alike, so that all three lines falling to off is still told.
constexpr uint8_t MODEMSTATE_WATCHED = MODEMSTATE_CTS | MODEMSTATE_DSR | MODEMSTATE_DCD |
                                       MODEMSTATE_DELTA_CTS | MODEMSTATE_DELTA_DSR | MODEMSTATE_DELTA_DCD;

// Encoders append to `out`.
void telnet_escape(const uint8_t* data, size_t count, Bytes* out);   // IAC doubled
void telnet_option(uint8_t verb, uint8_t option, Bytes* out);
void com_port_command(uint8_t command, const uint8_t* value, size_t count, Bytes* out);
void com_port_settings(const LineSettings& s, Bytes* out);          // baud, size, parity, stop size
void com_port_control(uint8_t value, Bytes* out);
uint8_t modem_state_msr(uint8_t state);                             // CTS, DSR and DCD as MSR bits

// What the peer sent, one piece at a time.
struct TelnetEvent {
    static constexpr size_t PAYLOAD = 32;   // more than any COM-PORT-OPTION answer holds
    enum class Kind { data, option, sub } kind = Kind::data;
    uint8_t byte = 0;                       // data: the byte; option: the verb (WILL ... DONT)
    uint8_t option = 0;                     // option; sub: the option the payload is for
    uint8_t payload[PAYLOAD] = {};          // sub: after the option byte, unescaped
    size_t length = 0;
    bool overflow = false;                  // sub: longer than PAYLOAD; not to be trusted
};

class TelnetDecoder {
public:
    bool feed(uint8_t byte, TelnetEvent* event);   // true when `event` holds a finished piece

private:
    enum class State { normal, iac, verb, sub_option, sub, sub_iac };
    bool after_iac(uint8_t byte, TelnetEvent* event);
    void sub_byte(uint8_t byte);

    State state_ = State::normal;
    uint8_t verb_ = 0;
    TelnetEvent sub_;
};

// Which options this client takes, answered so that no negotiation loops: a request already
// in force gets no reply, an answer to our own request gets none either.
class TelnetOptions {
public:
    void start(Bytes* out);                                     // our requests
    void received(uint8_t verb, uint8_t option, Bytes* out);   // the reply, if any
    bool com_port_agreed() const;                               // either side said yes
    bool com_port_refused() const;                              // the server said no to ours

private:
    enum class State : uint8_t { no, yes, asked };
    static bool wanted(uint8_t option);
    State us_[256] = {};     // options we perform (WILL)
    State him_[256] = {};    // options the server performs (DO)
    bool com_port_refused_ = false;
};
