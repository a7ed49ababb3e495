// bench/sim_wait.cpp — what a long wait costs on the simulated PC: wall time per 468-tick wait
// (the carrier wait), counted by wait_ticks and by receive_byte on a quiet line.
#include <chrono>
#include <cstdio>

#include "config/config.h"
#include "driver/driver.h"
#include "platform/sim/sim_machine.h"
#include "serial/serial.h"

namespace {
constexpr int ROUNDS = 200;
constexpr uint16_t CARRIER_WAIT_TICKS = 468;

double wall_ms_per_wait(int (*body)()) {
    SimMachine machine;
    NullLine line;
    machine.attach_line(0, &line);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; ++i) sim_run(machine, body);
    std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    return wall.count() / ROUNDS;
}
}  // namespace

int main() {
    comm_config.uart_base = 0x3F8;   // COM1, with nothing on its pins
    double ticks = wall_ms_per_wait([] { wait_ticks(CARRIER_WAIT_TICKS); return 0; });
    double receive = wall_ms_per_wait([] { return static_cast<int>(receive_byte(CARRIER_WAIT_TICKS)); });
    std::printf("simulated 468-tick wait (25.7 s of virtual time)\n");
    std::printf("  wait_ticks:   %8.4f ms wall\n", ticks);
    std::printf("  receive_byte: %8.4f ms wall (polls the line and the keyboard every pass)\n", receive);
    return 0;
}
