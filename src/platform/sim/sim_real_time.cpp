// src/platform/sim/sim_real_time.cpp — the named scenarios of the simulated carrier.
#include "platform/sim/sim_real_time.h"

#include <vector>

namespace {
// A call that comes up in a few seconds, as a demo wants; a real one may take twenty.
constexpr Nanos CARRIER_DELAY = 3 * NANOS_PER_SECOND;
constexpr uint8_t INVALID_ANSWER = '?';

ModemScenario answering_modem() {
    ModemScenario m;
    m.carrier_delay = CARRIER_DELAY;
    return m;
}

// Records are counted from 0: the third draws one NAK, the sixth two, the ninth a stray byte.
HostScript noisy_host() {
    HostScript script;
    script.records.resize(9);
    script.records[2] = {host_answer(HOST_NAK)};
    script.records[5] = {host_answer(HOST_NAK), host_answer(HOST_NAK)};
    script.records[8] = {host_answer(INVALID_ANSWER)};
    return script;
}

std::vector<SimScenario> make_scenarios() {
    std::vector<SimScenario> all;
    all.push_back({"clean", "every frame acknowledged", answering_modem(), HostScript{}});
    all.push_back({"noisy", "some NAKs and an invalid answer, every frame in the end", answering_modem(), noisy_host()});
    ModemScenario silent = answering_modem();
    silent.answers = false;
    all.push_back({"no-carrier", "the number never answers", silent, HostScript{}});
    ModemScenario stuck = answering_modem();
    stuck.ignores_dtr = true;
    stuck.carrier_never_drops = true;
    all.push_back({"no-hang-up", "a modem that keeps the call whatever it is told", stuck, HostScript{}});
    return all;
}

const std::vector<SimScenario>& scenarios() {
    static const std::vector<SimScenario> all = make_scenarios();
    return all;
}
}  // namespace

const char* const SIM_DEFAULT_SCENARIO = "noisy";

const SimScenario* sim_scenario(const std::string& name) {
    const std::string wanted = name.empty() ? SIM_DEFAULT_SCENARIO : name;
    for (const SimScenario& s : scenarios())
        if (wanted == s.name) return &s;
    return nullptr;
}

std::string sim_scenario_list() {
    std::string list;
    for (const SimScenario& s : scenarios()) list += (list.empty() ? "" : ", ") + std::string(s.name);
    return list;
}

SimCarrierLine::SimCarrierLine(const SimScenario& scenario, const DayClock& clock, bool keep_wire_log, bool keep_frames)
    : ForwardingLine(&modem_), host_(clock, scenario.host, keep_frames), modem_(scenario.modem, &host_, keep_wire_log) {}
