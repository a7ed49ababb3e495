// bench/sim_transfer.cpp — what a whole simulated run costs: wall time for one run of
// run_transmission sending a claims file of many lines to the simulated carrier's host, and the
// process's peak memory after each (the runs go from small to large, so a figure that stays put
// is memory that does not grow with the records). The modem and the host keep no log, as a long
// run of the real-time line keeps none, nor do the simulated files keep a log of their calls.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_modem.h"

namespace {
const int LINE_COUNTS[] = {100, 1000, 5000, 100000};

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

double peak_mib() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}
}  // namespace

// Arguments, if any, are the record counts to run instead.
int main(int argc, char** argv) {
    std::vector<int> counts(std::begin(LINE_COUNTS), std::end(LINE_COUNTS));
    if (argc > 1) counts.clear();
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    std::printf("whole simulated runs at 9600 baud, every frame acknowledged after 200 ms\n");
    for (int lines : counts) {
        SimOptions options;
        options.limit = 2400LL * 3600 * NANOS_PER_SECOND;
        SimMachine machine(options);
        SimHost host(DayClock{options.start_of_day}, HostScript{}, false);
        SimModem modem(ModemScenario{}, &host, false);
        machine.attach_line(0, &modem);
        machine.files.add("ZANTCOMM.CFG", config());
        machine.files.add("CLAIMS.TXT", claims(lines));
        machine.files.keep_call_log = false;
        machine.key('k');
        double before = peak_mib();
        auto start = std::chrono::steady_clock::now();
        sim_run(machine, run_transmission);
        std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
        std::printf("  %6d records: %8.1f ms wall for %9.1f s of virtual time, %zu acknowledged, peak %6.1f MiB"
                    " (%5.1f MiB before the run)\n",
                    lines, wall.count(), static_cast<double>(machine.now()) / NANOS_PER_SECOND, host.acknowledged_count(),
                    peak_mib(), before);
    }
    std::printf("  target for 100000 records: <= 3500 ms, <= 16 MiB and flat (the claims file itself is held)\n");
    return 0;
}
