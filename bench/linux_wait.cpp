// bench/linux_wait.cpp — what a real-time wait costs on the Linux machine over a 200-tick wait
// (about 11 s): CPU seconds per wall second and wake-ups (voluntary context switches) per
// second, for wait_ticks, receive_byte (which polls the line and the keyboard every pass) and
// the carrier wait (which polls DCD and the keyboard), on a port with nothing attached and on a
// pseudo-terminal opened as a serial device (no modem lines). Each prints its target, and the
// floor that its wake-ups alone cost on this machine (bench/wake_cost.h).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/lines/tty_line.h"
#include "serial/serial.h"
#include "wake_cost.h"

namespace {
constexpr uint16_t WAIT_TICKS = 200;
constexpr long TICK_NANOS = PIT_PULSES_PER_TICK * NANOS_PER_SECOND / PIT_HZ;   // the PC's timer tick
constexpr int FLOOR_WAKES = 100;
double wake_cpu = 0;   // of one bare wake-up on this machine

void measure(const char* what, std::unique_ptr<Line> line, void (*body)(), const char* target) {
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    machine.attach_com(0, std::move(line));
    comm_config.uart_base = COM_BASE[0];
    machine_install(&machine);
    bench::Usage before = bench::usage_now();
    auto wall_before = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    bench::Usage after = bench::usage_now();
    machine_install(nullptr);
    double cpu = after.cpu - before.cpu;
    double wakes = static_cast<double>(after.wakes - before.wakes) / wall.count();
    std::printf("  %-32s %6.2f s wall  %7.3f%% CPU (floor %.3f%%)  %6.1f wake-ups/s   target %s\n", what, wall.count(),
                100 * cpu / wall.count(), 100 * wakes * wake_cpu, wakes, target);
}

std::unique_ptr<Line> pty_line(int* master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return nullptr;
    return std::make_unique<TtyLine>(ptsname(*master));
}

void open_at_9600() { uart_init(12, 0, 0, 3); }   // 9600 8N1: the device is opened and set up
}  // namespace

int main() {
    wake_cpu = bench::bare_wake_cpu(TICK_NANOS, FLOOR_WAKES);
    std::printf("real-time %u-tick waits on the Linux machine; a bare wake-up a tick costs %.1f us of CPU here,\n"
                "so the floor is the wake-ups a second times that\n",
                WAIT_TICKS, wake_cpu * 1e6);
    measure("wait_ticks, nothing attached", std::make_unique<NullLine>(), [] { wait_ticks(WAIT_TICKS); }, "-");
    measure("receive_byte, nothing attached", std::make_unique<NullLine>(), [] { receive_byte(WAIT_TICKS); }, "-");
    measure("carrier wait, nothing attached", std::make_unique<NullLine>(), [] { wait_carrier(WAIT_TICKS); },
            "<= 0.02% CPU");
    int master = -1;
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<Line> pty = pty_line(&master);
        if (pty == nullptr) {
            std::printf("  (no pseudo-terminal: the tty line is not measured)\n");
            return 0;
        }
        if (round == 0)
            measure("receive_byte, a pty line", std::move(pty), [] { open_at_9600(); receive_byte(WAIT_TICKS); },
                    "<= 0.10% CPU");
        else
            measure("carrier wait, a pty line", std::move(pty), [] { open_at_9600(); wait_carrier(WAIT_TICKS); },
                    "<= 20 wake-ups/s, <= 0.02% CPU");
        close(master);
    }
    return 0;
}
