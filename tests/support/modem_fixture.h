// tests/support/modem_fixture.h — a simulated PC with the simulated modem on COM1, and the wire
// log read as the program made it: strings, line changes, and the clock ticks between them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_modem.h"

constexpr uint16_t COM1_BASE = 0x3F8;
constexpr uint16_t DIVISOR_9600 = 12;
constexpr uint8_t FORMAT_8N1 = 0x03;

struct ModemRig {
    explicit ModemRig(const ModemScenario& scenario = ModemScenario{}, CarrierHost* host = nullptr,
                      const SimOptions& options = SimOptions{});
    SimMachine machine;
    SimModem modem;
};

// One thing on the wire: a string the program wrote back to back ("ATH0\r"), bytes that came in
// together (in:"OK\r\n"), or a line change (DTR+, DSR-, BRK+, 9600 8N1).
struct WireItem {
    std::string text;
    Nanos start, end;   // for bytes out: when the program wrote the first and the last
};

std::vector<WireItem> wire_items(const SimModem& modem);
std::vector<std::string> wire_texts(const std::vector<WireItem>& items);
std::string bytes_out(const SimModem& modem);   // every byte the program sent, in order
std::string bytes_in(const SimModem& modem);

// Tick-word changes in (from, to], midnight counted as one.
int ticks_between(const SimMachine& machine, Nanos from, Nanos to);
// Ticks from the end of item `a` to the start of item `b`.
int ticks_between(const SimMachine& machine, const WireItem& a, const WireItem& b);
// The first item with this text at or after `from`; -1 when none.
int find_item(const std::vector<WireItem>& items, const std::string& text, int from = 0);

// The tick boundary `n` changes after `at` (n >= 1).
Nanos tick_boundary_after(const SimMachine& machine, Nanos at, int n);

// Follows both status lines through a run: each message number, in the order it came whole.
struct StatusHistory {
    std::vector<int> line1, line2;
};
void watch_status_lines(SimMachine& machine, StatusHistory* history);
void note_status_lines(const SimMachine& machine, StatusHistory* history);   // for a hook of one's own
