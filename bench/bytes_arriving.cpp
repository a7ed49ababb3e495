// bench/bytes_arriving.cpp — what bytes that nobody reads cost: 960 a second (9600 8N1, the line
// full) arrive on a pseudo-terminal opened as COM1 while the program waits for carrier (it reads
// only MSR and the clock) and while it waits for a key. CPU per wall second and wake-ups a
// second of the machine's thread, beside the floor (the tick's wake-ups alone, a bare ppoll()
// loop, bench/wake_cost.h) and beside picocom reading the same bytes in the same run (it shows
// each one; the program only has to keep the 8250's overrun right).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/lines/tty_line.h"
#include "serial/serial.h"
#include "wake_cost.h"

namespace {
constexpr uint16_t WAIT_TICKS = 110;                  // about 6 s
constexpr long TICK_NANOS = PIT_PULSES_PER_TICK * NANOS_PER_SECOND / PIT_HZ;
constexpr long BYTES_PER_SECOND = 960;
constexpr int FLOOR_WAKES = 40;
constexpr double TICKS_PER_SECOND = 1e9 / TICK_NANOS;

struct Pty {
    int master = -1;
    std::string slave;
};

Pty open_pty() {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) return Pty{};
    p.slave = ptsname(p.master);
    return p;
}

// A process of its own, so that its CPU is not the program's: a byte every 1/960 s into `fd`,
// and whatever `sink` holds thrown away; after `key_after_ns` (0: never), a key into `key_fd`.
pid_t start_feeder(int fd, int sink, int key_fd, long key_after_ns) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    struct timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    long long start = next.tv_sec * 1000000000LL + next.tv_nsec;
    for (uint8_t byte = 0;; ++byte) {
        next.tv_nsec += NANOS_PER_SECOND / BYTES_PER_SECOND;
        if (next.tv_nsec >= NANOS_PER_SECOND) {
            next.tv_nsec -= NANOS_PER_SECOND;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (write(fd, &byte, 1) < 0) {}
        char drop[4096];
        if (sink >= 0)
            while (read(sink, drop, sizeof drop) > 0) {}
        long long now = next.tv_sec * 1000000000LL + next.tv_nsec;
        if (key_fd >= 0 && key_after_ns > 0 && now - start >= key_after_ns) {
            if (write(key_fd, "x", 1) < 0) {}
            key_fd = -1;
        }
    }
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The floor of a case: the tick's wake-ups at a bare wake's cost, measured before and after it
// (the machine's load changes as it runs).
void print(const char* what, double wall, double cpu, double wakes, double wake_cpu_before) {
    double wake_cpu = (wake_cpu_before + bench::bare_wake_cpu(TICK_NANOS, FLOOR_WAKES)) / 2;
    double floor = TICKS_PER_SECOND * wake_cpu;
    std::printf("  %-34s %5.2f s  %6.3f%% CPU  %7.1f wake-ups/s  (floor %.3f%%: %.2fx)\n", what, wall, 100 * cpu / wall,
                wakes / wall, 100 * floor, cpu / wall / floor);
}

// The program on the Linux machine, COM1 the pty at 9600 8N1, `body` its wait.
void measure(const char* what, bool key_wait) {
    Pty pty = open_pty();
    int keys[2];
    if (pty.master < 0 || pipe(keys) != 0) {
        std::printf("  (no pseudo-terminal)\n");
        return;
    }
    fcntl(pty.master, F_SETFL, O_NONBLOCK);
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    devices.key_fd = keys[0];
    LinuxMachine machine(false, devices);
    machine.attach_com(0, std::make_unique<TtyLine>(pty.slave));
    comm_config.uart_base = COM_BASE[0];
    machine_install(&machine);
    uart_init(12, 0, 0, 3);
    long wait_ns = static_cast<long>(WAIT_TICKS) * TICK_NANOS;
    double wake_cpu = bench::bare_wake_cpu(TICK_NANOS, FLOOR_WAKES);
    pid_t feeder = start_feeder(pty.master, -1, keys[1], key_wait ? wait_ns : 0);
    bench::Usage before = bench::usage_now();
    auto wall_before = std::chrono::steady_clock::now();
    if (key_wait)
        dos_console_wait();
    else
        wait_carrier(WAIT_TICKS);
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    bench::Usage after = bench::usage_now();
    stop(feeder);
    uint8_t lsr = port_in(COM_BASE[0] + UART_LSR);
    machine_install(nullptr);
    print(what, wall.count(), after.cpu - before.cpu, static_cast<double>(after.wakes - before.wakes), wake_cpu);
    std::printf("  %-34s LSR %02Xh after the wait (DR %s, OE %s)\n", "", lsr, (lsr & LSR_DR) ? "on" : "off",
                (lsr & LSR_OE) ? "on" : "off");
    close(pty.master);
    close(keys[0]);
    close(keys[1]);
}

long long proc_number(const std::string& path, const char* key, int field) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[512];
    long long value = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (key != nullptr && std::strncmp(line, key, std::strlen(key)) != 0) continue;
        const char* p = key != nullptr ? line + std::strlen(key) : line;
        for (int i = 0; i < field; ++i) p = std::strchr(p, ' ') != nullptr ? std::strchr(p, ' ') + 1 : "";
        value = std::atoll(p);
        break;
    }
    std::fclose(f);
    return value;
}

// picocom on the pty at 9600, its terminal another pty that the feeder drains.
void measure_picocom() {
    Pty line = open_pty(), terminal = open_pty();
    if (line.master < 0 || terminal.master < 0) return;
    pid_t picocom = fork();
    if (picocom == 0) {
        setsid();
        int tty = open(terminal.slave.c_str(), O_RDWR);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        execlp("picocom", "picocom", "-q", "-b", "9600", line.slave.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    fcntl(terminal.master, F_SETFL, O_NONBLOCK);
    pid_t feeder = start_feeder(line.master, terminal.master, -1, 0);
    double wake_cpu = bench::bare_wake_cpu(TICK_NANOS, FLOOR_WAKES);   // also lets picocom settle
    std::string proc = "/proc/" + std::to_string(picocom);
    long long cpu_before = proc_number(proc + "/schedstat", nullptr, 0);
    long long wakes_before = proc_number(proc + "/status", "voluntary_ctxt_switches:", 0);
    auto wall_before = std::chrono::steady_clock::now();
    struct timespec run{static_cast<time_t>(WAIT_TICKS * TICK_NANOS / NANOS_PER_SECOND), 0};
    nanosleep(&run, nullptr);
    long long cpu_after = proc_number(proc + "/schedstat", nullptr, 0);
    long long wakes_after = proc_number(proc + "/status", "voluntary_ctxt_switches:", 0);
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    stop(picocom);
    stop(feeder);
    close(line.master);
    close(terminal.master);
    if (cpu_before < 0 || cpu_after < 0) {
        std::printf("  (picocom is not installed: apt-get install picocom)\n");
        return;
    }
    print("picocom, reading and showing them", wall.count(), static_cast<double>(cpu_after - cpu_before) / 1e9,
          static_cast<double>(wakes_after - wakes_before), wake_cpu);
}
}  // namespace

int main() {
    double wake_cpu = bench::bare_wake_cpu(TICK_NANOS, FLOOR_WAKES);
    std::printf("%ld bytes a second arriving on a pty COM1 at 9600 8N1 that the program does not read; a bare\n"
                "wake-up a tick costs %.1f us of CPU here, so the floor is the tick's %.1f wake-ups a second times that\n"
                "(targets: <= 20 wake-ups/s and <= 1.2x the floor)\n",
                BYTES_PER_SECOND, wake_cpu * 1e6, TICKS_PER_SECOND);
    measure("the carrier wait", false);
    measure("a key wait", true);
    measure_picocom();
    return 0;
}
