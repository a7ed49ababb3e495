// src/platform/sim/sim_real_time.h — the simulated modem and carrier host as one Line, by a
// named scenario, for `--com1 sim[:SCENARIO]`, the demo and the benchmark. The models are the
// tests' own and run on whatever clock drives the line: on the Linux machine, the real one.
#pragma once
#include <string>

#include "platform/pc/clock.h"
#include "platform/pc/line.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_modem.h"

struct SimScenario {
    const char* name;
    const char* summary;
    ModemScenario modem;
    HostScript host;
};

extern const char* const SIM_DEFAULT_SCENARIO;   // what plain `sim` means: the demo's noisy line

// nullptr for a name that is none of them; an empty name is the default.
const SimScenario* sim_scenario(const std::string& name);
std::string sim_scenario_list();                 // "clean, noisy, ..." for a usage message

class SimCarrierLine : public Line {
public:
    // `clock` is the machine's, so that the host counts ticks as the program does. The wire log
    // and the host's frames are kept only when asked for: a long real-time run must not grow,
    // nor allocate once its first frame has passed.
    SimCarrierLine(const SimScenario& scenario, const DayClock& clock, bool keep_wire_log = false,
                   bool keep_frames = false);

    void settings(Nanos at, const LineSettings& s) override { modem_.settings(at, s); }
    void control(Nanos at, bool dtr, bool rts) override { modem_.control(at, dtr, rts); }
    void line_break(Nanos at, bool on) override { modem_.line_break(at, on); }
    void transmit(Nanos at, uint8_t byte) override { modem_.transmit(at, byte); }
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override { return modem_.receive(until, byte, arrived); }
    uint8_t modem_status(Nanos at) override { return modem_.modem_status(at); }
    Nanos next_event(Nanos after) override { return modem_.next_event(after); }
    uint8_t initial_mcr() override { return modem_.initial_mcr(); }
    void byte_read(Nanos at, uint8_t byte, Nanos arrived) override { modem_.byte_read(at, byte, arrived); }

    const SimModem& modem() const { return modem_; }
    const SimHost& host() const { return host_; }

private:
    SimHost host_;
    SimModem modem_;
};
