// src/platform/sim/sim_modem.h — a Hayes modem on the simulated PC's serial port, in virtual
// time: its behaviour is a scenario of plain data, the carrier's host sits behind its data mode,
// and everything on the wire is logged with its time.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/pc/line.h"

// How DSR or CTS answers: following DTR or RTS, only while the call is up, not at all, always on.
enum class SignalRule { follows, with_carrier, never, always };

struct ModemScenario {
    uint8_t initial_mcr = 0;                       // DTR and RTS as the program finds them
    SignalRule dsr = SignalRule::follows;
    Nanos dsr_delay = 20 * NANOS_PER_MS;
    SignalRule cts = SignalRule::follows;
    Nanos cts_delay = 20 * NANOS_PER_MS;
    bool answers = true;                           // the dialled number answers
    Nanos carrier_delay = 15 * NANOS_PER_SECOND;   // from the dial command's CR to DCD
    bool gives_up_after_s7 = true;                 // no carrier later than S7 seconds after the dial
    bool ignores_dtr = false;                      // a DTR drop does not end the call
    bool carrier_never_drops = false;              // DCD stays on once it has come
    Nanos hang_up_delay = 100 * NANOS_PER_MS;      // from the hang-up to DCD off
    bool echo = false;                             // echo and result codes at power-on and after Z
    bool results = false;
    std::string after_connect;                     // bytes the line brings as the call comes up
};

enum class Wire : uint8_t { to_modem, to_pc, settings, dtr, rts, brk, dsr, cts, dcd };

struct WireEvent {
    Nanos at;
    Wire what;
    uint8_t byte;            // to_modem, to_pc
    bool on;                 // dtr, rts, brk, dsr, cts, dcd
    LineSettings settings;   // settings
};

// What the carrier's host may do on the line: send bytes towards the program.
class HostLink {
public:
    virtual void send(Nanos at, uint8_t byte) = 0;   // arrives at `at`, or now if that has passed

protected:
    ~HostLink() = default;
};

// The far end of a call: sees every data byte with its time, and answers through the link.
class CarrierHost {
public:
    virtual ~CarrierHost() = default;
    virtual void connected(Nanos at, HostLink& link) { (void)at; (void)link; }
    virtual void received(Nanos at, uint8_t byte, HostLink& link) = 0;
    virtual void disconnected(Nanos at) { (void)at; }
};

class EchoHost : public CarrierHost {
public:
    void received(Nanos at, uint8_t byte, HostLink& link) override { link.send(at, byte); }
};

class SimModem : public Line, private HostLink {
public:
    explicit SimModem(const ModemScenario& scenario = ModemScenario{}, CarrierHost* host = nullptr);

    void settings(Nanos at, const LineSettings& s) override;
    void control(Nanos at, bool dtr, bool rts) override;
    void line_break(Nanos at, bool on) override;
    void transmit(Nanos at, uint8_t byte) override;
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override;
    uint8_t modem_status(Nanos at) override;
    Nanos next_event(Nanos after) override;
    uint8_t initial_mcr() override { return scenario_.initial_mcr; }

    // Bytes the line brings at `at` whatever the modem's mode: noise, a stray answer, a test's byte.
    void deliver(Nanos at, const std::string& bytes);

    const std::vector<WireEvent>& wire() const { return wire_; }
    const std::vector<std::string>& commands() const { return commands_; }   // command lines taken
    const std::string& dialled() const { return dialled_; }
    bool in_call() const { return mode_ == Mode::data || mode_ == Mode::online_command; }
    bool in_data_mode() const { return mode_ == Mode::data; }

private:
    enum class Mode { command, dialling, data, online_command };
    struct Pending { Nanos at = NEVER; bool on = false; };
    struct Outgoing { uint8_t byte; bool from_host; };

    void send(Nanos at, uint8_t byte) override;
    void advance(Nanos to);
    Nanos next_due() const;
    void apply_due(Nanos at);
    void set_signal(Wire which, bool* state, bool on, Nanos at);
    void log(Nanos at, Wire what, uint8_t byte = 0, bool on = false, LineSettings s = LineSettings{});

    void command_byte(Nanos at, uint8_t byte);
    void execute(Nanos at, const std::string& line);
    bool execute_at(Nanos at, const std::string& commands, const std::string& as_sent);
    void reset(Nanos at);
    void dial(Nanos at, const std::string& number);
    void connect(Nanos at);
    void hang_up_call(Nanos at);
    void data_byte(Nanos at, uint8_t byte);
    void result(Nanos at, const char* text);
    void queue(Nanos at, uint8_t byte, bool from_host);

    ModemScenario scenario_;
    CarrierHost* host_;
    Nanos now_ = 0;
    std::vector<WireEvent> wire_;
    std::vector<std::string> commands_;

    bool dtr_, rts_, break_ = false;
    bool dsr_, cts_, dcd_ = false;
    Pending dsr_change_, cts_change_, dcd_change_;

    Mode mode_ = Mode::command;
    std::string line_;
    std::string dialled_;
    bool echo_, results_;
    int s7_seconds_;
    Nanos guard_;
    Nanos connect_at_ = NEVER, give_up_at_ = NEVER;

    int pluses_ = 0;
    Nanos last_data_at_ = 0, last_plus_at_ = 0, escape_at_ = NEVER;

    std::multimap<Nanos, Outgoing> scheduled_;            // equal times keep their order
    std::deque<std::pair<Nanos, uint8_t>> arrived_;
};
