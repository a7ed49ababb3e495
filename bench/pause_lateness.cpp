// bench/pause_lateness.cpp — bytes already written when the program pauses (the alarm after an
// ESC mid-frame): on the Linux machine, how late after its last bit each byte reached the line,
// over rounds of two bytes written back to back (THR and the shift register) and a 900 ms pause.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/linux/linux_machine.h"
#include "platform/linux/files/posix_files.h"

namespace {
constexpr int ROUNDS = 10;
constexpr uint16_t PAUSE_MS = 900;
constexpr double TARGET_MS = 2;

class LatenessLine : public NullLine {
public:
    explicit LatenessLine(Pc* pc) : pc_(pc) {}
    void transmit(Nanos at, uint8_t) override { late.push_back(static_cast<double>(pc_->now() - at) / NANOS_PER_MS); }
    std::vector<double> late;

private:
    Pc* pc_;
};
}  // namespace

int main() {
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    LinuxMachine machine(false, devices);
    auto owned = std::make_unique<LatenessLine>(&machine);
    LatenessLine* line = owned.get();
    machine.attach_com(0, std::move(owned));
    machine_install(&machine);
    port_out(0x3FB, 0x80);   // 9600 8N1
    port_out(0x3F8, 12);
    port_out(0x3F9, 0);
    port_out(0x3FB, 0x03);
    for (int round = 0; round < ROUNDS; ++round) {
        port_out(0x3F8, 'A');
        port_out(0x3F8, 'B');
        pause_ms(PAUSE_MS);
    }
    port_in(0x3FD);   // the bytes still in the model reach the line now at the latest
    machine_install(nullptr);
    double most = line->late.empty() ? 0 : *std::max_element(line->late.begin(), line->late.end());
    std::printf("bytes written before a %u ms pause, %d rounds at 9600 8N1 on the Linux machine\n", PAUSE_MS, ROUNDS);
    std::printf("  %zu bytes, latest %.3f ms after its last bit   target <= %.0f ms (0 beyond scheduling)\n",
                line->late.size(), most, TARGET_MS);
    return 0;
}
