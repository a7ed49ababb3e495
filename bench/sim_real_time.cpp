// bench/sim_real_time.cpp — a whole transmission of 50 records in real time on the Linux
// machine, COM1 on the simulated carrier (`--com1 sim:clean` without a screen): CPU seconds per
// wall second, and the mean time per frame against the least that the line rate and the
// protocol's waits allow (the least with this host's answer delay, and with an instant host).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "run_files.h"
#include "driver/driver.h"
#include "platform/i8250.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/posix_files.h"
#include "platform/sim/sim_real_time.h"

namespace {
constexpr int RECORDS = 50;
constexpr int FRAME_BYTES = 112;
constexpr uint16_t DIVISOR_9600 = 12;
constexpr uint8_t FORMAT_8N1 = 0x03;
constexpr uint8_t ANY_KEY = 'x';

double cpu_seconds() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}


// The operator's key for the closing prompt: given once the call is down, as a person would
// after reading "File Transferred.", so that no abort check sees it first.
class KeyAtHangUp : public Line {
public:
    KeyAtHangUp(SimCarrierLine* inner, int key_fd) : inner_(inner), key_fd_(key_fd) {}
    void settings(Nanos at, const LineSettings& s) override { inner_->settings(at, s); }
    void control(Nanos at, bool dtr, bool rts) override {
        if (dtr_was_ && !dtr && write(key_fd_, &ANY_KEY, 1) != 1) std::perror("key");
        dtr_was_ = dtr;
        inner_->control(at, dtr, rts);
    }
    void line_break(Nanos at, bool on) override { inner_->line_break(at, on); }
    void transmit(Nanos at, uint8_t byte) override { inner_->transmit(at, byte); }
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override { return inner_->receive(until, byte, arrived); }
    uint8_t modem_status(Nanos at) override { return inner_->modem_status(at); }
    Nanos next_event(Nanos after) override { return inner_->next_event(after); }
    uint8_t initial_mcr() override { return inner_->initial_mcr(); }

private:
    SimCarrierLine* inner_;
    int key_fd_;
    bool dtr_was_ = false;
};

// When each frame's first byte reached the modem: the lone CR after the carrier opens the exchange.
std::vector<Nanos> frame_starts(const SimModem& modem) {
    std::vector<Nanos> starts;
    bool carrier = false, open = false;
    int count = 0;
    for (const WireEvent& e : modem.wire()) {
        if (e.what == Wire::dcd) carrier = e.on;
        if (e.what != Wire::to_modem || !carrier) continue;
        if (!open) {
            open = e.byte == '\r';
            continue;
        }
        if (count++ % FRAME_BYTES == 0) starts.push_back(e.at);
    }
    if (starts.size() > RECORDS) starts.resize(RECORDS);   // the EOT after the last frame
    return starts;
}
}  // namespace

int main() {
    char dir[] = "/tmp/zantcomm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::perror("bench directory");
        return 1;
    }
    bench_write_run_files(RECORDS);
    int keys[2];
    if (pipe(keys) != 0) return 1;

    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    devices.key_fd = keys[0];
    LinuxMachine machine(false, devices);
    auto carrier = std::make_unique<SimCarrierLine>(*sim_scenario("clean"), machine.day, true);
    SimCarrierLine* sim = carrier.get();
    machine.attach_com(0, std::make_unique<KeyAtHangUp>(sim, keys[1]));
    machine_install(&machine);

    std::printf("real-time transfer of %d records at 9600 8N1 on the simulated carrier (sim:clean)\n", RECORDS);
    double cpu_before = cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    int status = run_transmission();
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    double cpu = cpu_seconds() - cpu_before;

    std::vector<Nanos> starts = frame_starts(sim->modem());
    size_t acknowledged = sim->host().acknowledged_count();
    Nanos char_time = character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
    Nanos frame_time = FRAME_BYTES * char_time;
    Nanos tick = next_tick_at(0);
    // The host's delay runs from the frame's last byte to its answer's arrival.
    double least_host = static_cast<double>(frame_time + HOST_ANSWER_DELAY) / NANOS_PER_MS;
    double least_protocol = static_cast<double>(frame_time + tick) / NANOS_PER_MS;

    std::printf("  exit status %d, %zu frames acknowledged, %zu frames seen\n", status, acknowledged, starts.size());
    std::printf("  whole run     %7.2f s wall  %8.4f s CPU  %8.5f CPU s per wall s (%.3f%%)\n", wall.count(), cpu,
                cpu / wall.count(), 100 * cpu / wall.count());
    if (starts.size() >= 2) {
        double mean = static_cast<double>(starts.back() - starts.front()) / static_cast<double>(starts.size() - 1) / NANOS_PER_MS;
        std::printf("  mean per frame %7.1f ms, frame start to frame start\n", mean);
        std::printf("  least          %7.1f ms with this host: 112 bytes (%.1f ms) + its %lld ms answer delay\n",
                    least_host, static_cast<double>(frame_time) / NANOS_PER_MS,
                    static_cast<long long>(HOST_ANSWER_DELAY / NANOS_PER_MS));
        std::printf("  least          %7.1f ms by the protocol alone: 112 bytes + a drain of at least 1 tick\n",
                    least_protocol);
        std::printf("  overhead       %7.1f ms a frame over the least with this host (%.1f%%)\n", mean - least_host,
                    100 * (mean - least_host) / least_host);
    }
    machine_install(nullptr);
    unlink("ZANTCOMM.CFG");
    unlink("CLAIMS.TXT");
    if (chdir("/") == 0) rmdir(dir);
    return status == 1 && acknowledged == RECORDS ? 0 : 1;
}
