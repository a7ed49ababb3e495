// bench/linux_wait.cpp — what a real-time wait costs on the Linux machine: CPU seconds per wall
// second over a 200-tick wait (about 11 s), counted by wait_ticks and by receive_byte (which
// polls the line and the keyboard every pass), on a port with nothing attached and on a
// pseudo-terminal opened as a serial device (woken every few ms for its modem lines).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/posix_files.h"
#include "platform/linux/tty_line.h"
#include "serial/serial.h"

namespace {
constexpr uint16_t WAIT_TICKS = 200;

double cpu_seconds() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void measure(const char* what, std::unique_ptr<Line> line, void (*body)()) {
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    machine.attach_com(0, std::move(line));
    comm_config.uart_base = COM_BASE[0];
    machine_install(&machine);
    double cpu_before = cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    uint32_t accesses_before = machine.uart_accesses();
    body();
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    double cpu = cpu_seconds() - cpu_before;
    uint32_t accesses = machine.uart_accesses() - accesses_before;
    machine_install(nullptr);
    std::printf("  %-34s %6.2f s wall  %8.5f s CPU  %8.5f CPU s per wall s (%.3f%%)  %u UART reads\n", what,
                wall.count(), cpu, cpu / wall.count(), 100 * cpu / wall.count(), accesses);
}

std::unique_ptr<Line> pty_line(int* master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return nullptr;
    return std::make_unique<TtyLine>(ptsname(*master));
}
}  // namespace

int main() {
    std::printf("real-time %u-tick wait on the Linux machine\n", WAIT_TICKS);
    measure("wait_ticks, nothing attached", std::make_unique<NullLine>(), [] { wait_ticks(WAIT_TICKS); });
    measure("receive_byte, nothing attached", std::make_unique<NullLine>(), [] { receive_byte(WAIT_TICKS); });
    int master = -1;
    std::unique_ptr<Line> pty = pty_line(&master);
    if (pty == nullptr) {
        std::printf("  (no pseudo-terminal: the tty line is not measured)\n");
        return 0;
    }
    measure("receive_byte, a tty (pty) line", std::move(pty), [] {
        uart_init(12, 0, 0, 3);   // 9600 8N1: the device is opened and set up
        receive_byte(WAIT_TICKS);
    });
    close(master);
    return 0;
}
