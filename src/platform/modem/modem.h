// src/platform/modem/modem.h — the Hayes modem on a COM port: the command interpreter, S-registers, the
// escape with its guard times, the DTR/DSR/CTS/DCD rules and the result codes. Its far end is
// an interface: the simulated carrier in virtual time, or a network call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pc/line.h"

// How DSR or CTS answers: following DTR or RTS, only while the call is up, not at all, always on.
enum class SignalRule { follows, with_carrier, never, always };

// The modem as it powers up, and as Z brings it back.
struct ModemProfile {
    uint8_t initial_mcr = 0;                       // DTR and RTS as the program finds them
    SignalRule dsr = SignalRule::follows;          // under &S0; &S1 makes it with_carrier
    Nanos dsr_delay = 20 * NANOS_PER_MS;
    SignalRule cts = SignalRule::follows;
    Nanos cts_delay = 20 * NANOS_PER_MS;
    bool gives_up_after_s7 = true;                 // no carrier later than S7 seconds after the dial
    bool ignores_dtr = false;                      // &D0 at power-on and after Z
    bool carrier_never_drops = false;              // DCD stays on once it has come
    Nanos hang_up_delay = 100 * NANOS_PER_MS;      // from the hang-up to DCD off
    bool echo = false;                             // E1 at power-on and after Z
    bool results = false;                          // Q0 at power-on and after Z
    bool seven_bit_wire = false;                   // at 7 data bits the eighth bit never crosses the call
};

enum class Wire : uint8_t { to_modem, to_pc, settings, dtr, rts, brk, dsr, cts, dcd };

struct WireEvent {
    Nanos at;
    Wire what;
    uint8_t byte;            // to_modem, to_pc
    bool on;                 // dtr, rts, brk, dsr, cts, dcd
    LineSettings settings;   // settings
};

// What a call's far end tells the modem, each at the time it happened.
class CallEvents {
public:
    virtual void answered(Nanos at) = 0;                 // the carrier is up
    virtual void far_byte(Nanos at, uint8_t byte) = 0;
    virtual void call_ended(Nanos at, const char* reason) = 0;   // refused, unanswered or hung up
    virtual size_t room() const = 0;                     // bytes the modem can still take

protected:
    ~CallEvents() = default;
};

// The other end of the line the modem dials.
class FarEnd {
public:
    virtual ~FarEnd() = default;
    virtual void dial(Nanos at, const std::string& number) = 0;
    virtual void send(Nanos at, uint8_t byte) = 0;       // a data byte, while the call is up
    virtual void hang_up(Nanos at, const char* reason) = 0;   // at once; the far end says nothing more
    // Everything the far end did by `to`, told in time order.
    virtual void advance(Nanos to, CallEvents& events) = 0;
    virtual Nanos next_event() const = 0;                // when it next acts by itself, or NEVER
    virtual int poll_descriptor() { return -1; }
};

// What the modem did, for a trace: command lines taken, result codes given, calls ended. A line
// the modem refused may be data typed into command mode, so only its length is told.
class ModemObserver {
public:
    virtual void command(Nanos at, const std::string& line, bool refused) = 0;
    virtual void result(Nanos at, const std::string& text) = 0;   // as the verbose code reads
    virtual void call_ended(Nanos at, const char* reason) = 0;

protected:
    ~ModemObserver() = default;
};

// Result codes as Q, V and X give them; `connect_baud` 0 is the bare CONNECT.
enum class ResultCode { ok, connect, ring, no_carrier, error, no_dialtone, busy, no_answer };
std::string result_text(ResultCode code, bool verbose, int x_level, uint32_t connect_baud);

class HayesModem : public Line, private CallEvents {
public:
    static constexpr size_t TO_PC_BYTES = 4096;   // the modem's own buffer towards the PC

    HayesModem(const ModemProfile& profile, FarEnd* far_end, bool keep_wire_log);
    ~HayesModem() override;
    HayesModem(const HayesModem&) = delete;
    HayesModem& operator=(const HayesModem&) = delete;

    void settings(Nanos at, const LineSettings& s) override;
    void control(Nanos at, bool dtr, bool rts) override;
    void line_break(Nanos at, bool on) override;
    void transmit(Nanos at, uint8_t byte) override;
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override;
    uint8_t modem_status(Nanos at) override;
    Nanos next_event(Nanos after) override;
    uint8_t initial_mcr() override { return profile_.initial_mcr; }
    int poll_descriptor() override { return far_ != nullptr ? far_->poll_descriptor() : -1; }
    uint64_t bytes_dropped() const override { return dropped_; }

    // A byte that reaches the PC at `at` whatever the modem's mode: noise, a stray answer.
    void deliver(Nanos at, uint8_t byte);
    void set_observer(ModemObserver* observer) { observer_ = observer; }

    // Kept only with keep_wire_log: a long run must not grow.
    const std::vector<WireEvent>& wire() const { return wire_; }
    const std::vector<std::string>& commands() const { return commands_; }
    const std::string& dialled() const { return dialled_; }
    bool in_call() const { return mode_ == Mode::data || mode_ == Mode::online_command; }
    bool in_data_mode() const { return mode_ == Mode::data; }
    int s_register(int n) const { return n >= 0 && n < S_REGISTERS ? s_[n] : -1; }

private:
    static constexpr int S_REGISTERS = 256;
    enum class Mode { command, dialling, data, online_command };
    struct Pending { Nanos at = NEVER; bool on = false; };
    struct ToPc { Nanos at; uint8_t byte; };

    // CallEvents, from the far end.
    void answered(Nanos at) override;
    void far_byte(Nanos at, uint8_t byte) override;
    void call_ended(Nanos at, const char* reason) override;
    size_t room() const override { return TO_PC_BYTES - to_pc_count_; }

    void advance(Nanos to);
    Nanos next_due() const;
    void apply_due(Nanos at);
    void set_signal(Wire which, bool* state, bool on, Nanos at);
    void log(Nanos at, Wire what, uint8_t byte = 0, bool on = false, LineSettings s = LineSettings{});
    void to_pc(Nanos at, uint8_t byte);
    SignalRule dsr_rule() const;
    bool dcd_wanted() const;

    void command_byte(Nanos at, uint8_t byte);
    void execute(Nanos at, const std::string& line);
    void refuse_long_line(Nanos at, const std::string& kept);
    bool execute_at(Nanos at, const std::string& text, const std::string& as_sent, bool* refused);
    bool set_register(int reg, int value);
    void reset(Nanos at);
    void dial(Nanos at, const std::string& number);
    void connect(Nanos at);
    void hang_up_call(Nanos at, const char* reason);
    void abandon_dial(Nanos at);
    void enter_online_command(Nanos at);
    void data_byte(Nanos at, uint8_t byte);
    void result(Nanos at, ResultCode code);
    void information(Nanos at, const std::string& text);
    void update_signals(Nanos at);
    uint8_t on_the_wire(uint8_t byte) const;

    ModemProfile profile_;
    FarEnd* far_;
    ModemObserver* observer_ = nullptr;
    bool keep_wire_log_;
    Nanos now_ = 0;
    std::vector<WireEvent> wire_;
    std::vector<std::string> commands_;
    LineSettings line_settings_{};

    bool dtr_, rts_, break_ = false;
    bool dsr_, cts_, dcd_ = false;
    Pending dsr_change_, cts_change_, dcd_change_;

    Mode mode_ = Mode::command;
    std::string line_;
    bool line_overflowed_ = false;   // a character came while line_ was full
    std::string last_line_;   // for A/
    std::string dialled_;
    uint8_t s_[S_REGISTERS];
    int selected_register_ = 0;   // the one AT= and AT? act on
    bool echo_, results_, verbose_ = true;
    int x_level_ = 4;
    int amp_c_ = 1, amp_d_ = 2, amp_s_ = 0;
    Nanos give_up_at_ = NEVER;

    int pluses_ = 0;
    Nanos last_data_at_ = 0, last_plus_at_ = 0, escape_at_ = NEVER;

    std::vector<ToPc> noise_;   // deliver()'s bytes, in time order
    ToPc to_pc_[TO_PC_BYTES];
    size_t to_pc_head_ = 0, to_pc_count_ = 0;
    uint64_t dropped_ = 0;
};
