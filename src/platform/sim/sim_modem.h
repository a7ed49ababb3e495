// src/platform/sim/sim_modem.h — the Hayes modem on the simulated PC's serial port, in virtual
// time: the shared modem with a simulated call behind it. Its behaviour is a scenario of plain
// data, the carrier's host sits behind its data mode, and everything on the wire is logged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/modem/modem.h"
#include "platform/pc/line.h"

struct ModemScenario : ModemProfile {
    bool answers = true;                           // the dialled number answers
    Nanos carrier_delay = 15 * NANOS_PER_SECOND;   // from the dial command's CR to DCD
    std::string after_connect;                     // bytes the line brings as the call comes up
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
    // The program read one of the bytes that came in, `arrived` being when it came.
    virtual void program_read(Nanos at, uint8_t byte, Nanos arrived) { (void)at; (void)byte; (void)arrived; }
};

// A received byte the program took from RBR.
struct ProgramRead {
    Nanos at;
    uint8_t byte;
    Nanos arrived;
};

class EchoHost : public CarrierHost {
public:
    void received(Nanos at, uint8_t byte, HostLink& link) override { link.send(at, byte); }
};

// The simulated call: the number answers after its delay, or never; the host's bytes come at
// the times it chose, and die with the call.
class SimCall : public FarEnd {
public:
    SimCall(const ModemScenario& scenario, CarrierHost* host) : scenario_(scenario), host_(host), link_(this) {
        scheduled_.reserve(SCHEDULED_ROOM);
    }
    SimCall(const SimCall&) = delete;
    SimCall& operator=(const SimCall&) = delete;

    void dial(Nanos at, const std::string& number) override;
    void send(Nanos at, uint8_t byte) override;
    void hang_up(Nanos at, const char* reason) override;
    void advance(Nanos to, CallEvents& events) override;
    Nanos next_event() const override;
    void program_read(Nanos at, uint8_t byte, Nanos arrived) {
        if (host_ != nullptr) host_->program_read(at, byte, arrived);
    }

private:
    struct Link : HostLink {
        explicit Link(SimCall* c) : call(c) {}
        void send(Nanos at, uint8_t byte) override { call->from_host(at, byte); }
        SimCall* call;
    };
    void from_host(Nanos at, uint8_t byte);

    ModemScenario scenario_;
    CarrierHost* host_;
    Link link_;
    bool up_ = false;
    Nanos answer_at_ = NEVER;
    Nanos now_ = 0;
    // In time order, equal times as sent; a host has a few answers on their way at once, so the
    // room reserved up front is never outgrown by a call and the bytes take no allocation.
    static constexpr size_t SCHEDULED_ROOM = 64;
    std::vector<std::pair<Nanos, uint8_t>> scheduled_;
};

class SimModem : public ForwardingLine {
public:
    // The wire log is kept unless a long run asks otherwise.
    explicit SimModem(const ModemScenario& scenario = ModemScenario{}, CarrierHost* host = nullptr,
                      bool keep_wire_log = true);

    void byte_read(Nanos at, uint8_t byte, Nanos arrived) override;

    // Bytes the line brings at `at` whatever the modem's mode: noise, a stray answer, a test's byte.
    void deliver(Nanos at, const std::string& bytes);

    const std::vector<WireEvent>& wire() const { return modem_.wire(); }
    const std::vector<std::string>& commands() const { return modem_.commands(); }   // command lines taken
    const std::string& dialled() const { return modem_.dialled(); }
    bool in_call() const { return modem_.in_call(); }
    bool in_data_mode() const { return modem_.in_data_mode(); }
    // Every received byte the program read, in order (kept with the wire log).
    const std::vector<ProgramRead>& reads() const { return reads_; }

private:
    SimCall call_;
    HayesModem modem_;
    bool keep_reads_;
    std::vector<ProgramRead> reads_;
};
