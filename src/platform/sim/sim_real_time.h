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

class SimCarrierLine : public ForwardingLine {
public:
    // `clock` is the machine's, so that the host counts ticks as the program does. The wire log
    // and the host's frames are kept only when asked for: a long real-time run must not grow,
    // nor allocate once its first frame has passed.
    SimCarrierLine(const SimScenario& scenario, const DayClock& clock, bool keep_wire_log = false,
                   bool keep_frames = false);


    const SimModem& modem() const { return modem_; }
    const SimHost& host() const { return host_; }

private:
    SimHost host_;
    SimModem modem_;
};
