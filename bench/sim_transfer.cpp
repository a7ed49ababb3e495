// bench/sim_transfer.cpp — what a whole simulated run costs: wall time for one run of
// run_transmission sending a claims file of many lines to the simulated carrier's host.
#include <chrono>
#include <cstdio>
#include <string>

#include "driver/driver.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_modem.h"

namespace {
const int LINE_COUNTS[] = {100, 1000, 5000};

std::string config() {
    std::string record(80, ' ');
    record.replace(0, 13, "1,9600,8,1,N ");
    record.replace(15, 10, "CLAIMS.TXT");
    record.replace(46, 3, " 0,");
    record.replace(49, 9, "5551234\r\n");
    return record;
}

std::string claims(int lines) {
    std::string file;
    for (int n = 0; n < lines; ++n) file += "CLAIM " + std::to_string(n) + " PATIENT AND PROCEDURE\r\n";
    return file;
}
}  // namespace

int main() {
    std::printf("whole simulated runs at 9600 baud, every frame acknowledged after 200 ms\n");
    for (int lines : LINE_COUNTS) {
        SimOptions options;
        options.limit = 48LL * 3600 * NANOS_PER_SECOND;
        SimMachine machine(options);
        SimHost host(DayClock{options.start_of_day});
        SimModem modem(ModemScenario{}, &host);
        machine.attach_line(0, &modem);
        machine.files.add("ZANTCOMM.CFG", config());
        machine.files.add("CLAIMS.TXT", claims(lines));
        machine.key('k');
        auto start = std::chrono::steady_clock::now();
        sim_run(machine, run_transmission);
        std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
        std::printf("  %5d records: %8.1f ms wall for %7.1f s of virtual time, %zu frames acknowledged\n", lines,
                    wall.count(), static_cast<double>(machine.now()) / NANOS_PER_SECOND, host.acknowledged().size());
    }
    return 0;
}
