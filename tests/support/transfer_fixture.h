// tests/support/transfer_fixture.h — a whole run against the simulated modem and carrier's host:
// configuration and claims file in, then what the screen, the wire and the host saw.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/sim_host.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"

// The ACK and NAK fields whenever either changes.
struct Counts {
    std::string ack, nak;
    bool operator==(const Counts& o) const { return ack == o.ack && nak == o.nak; }
};

struct TransferRun {
    explicit TransferRun(const std::string& claims, const HostScript& script = HostScript{},
                         const ModemScenario& scenario = ModemScenario{}, const ConfigFields& config = ConfigFields{});
    int run();

    // Called on every store into video memory, after the fixture's own bookkeeping.
    std::function<void(TransferRun&)> on_screen;

    SimOptions options;
    SimHost host;
    ModemRig rig;
    StatusHistory status;
    std::vector<std::pair<int, int>> status_pairs;   // both lines' messages (-1: none) whenever either changes
    std::vector<Counts> counts;
    std::vector<std::string> counted;   // the frame the host last received, each time the ACK count rose
    Nanos counted_at = -1;              // when it last rose
    std::vector<WireItem> items;
};

// The frames whose ACK the program took, by what it read: the host's record of the ACKs it took,
// and the one it read last before the hang-up when its count rose after that read.
std::vector<std::string> taken_by_reads(const TransferRun& r);

std::string claims_line(int n);                         // distinct lines: "CLAIM 0001 ...", each 60 bytes
std::string claims_file(int lines);                     // lines 1..n, CR LF each
std::string frame_data(const std::string& line);        // a line as its frame carries it: 110 bytes
