// bench/sim_real_time.cpp — a whole transmission of 50 records in real time on the Linux
// machine, COM1 on the simulated carrier, as `--com1 sim:clean --trace FILE` runs it (the screen
// drawn to /dev/null by its thread): CPU per wall second, heap allocations from the first frame
// to the hang-up (a counting operator new), and the mean time per frame against the least that
// the line rate and the host's answer delay allow, with the time lost between the bytes of the
// frames and the CPU floor of the run's wake-ups (bench/wake_cost.h), each at its period. `--loaded` runs it again
// beside two busy processes a core (at nice 19, not to starve the machine's other users).
// `--short-slice` gives the machine's thread the kernel's shortest scheduler slice first, to see
// how much of the time lost between bytes is the thread waiting for a core.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_run_files.h"
#include "driver/driver.h"
#include "platform/i8250.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/lines/trace.h"
#include "platform/sim/sim_real_time.h"
#include "wake_cost.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

namespace {
void* allocate(size_t size) {
    if (counting) ++allocations;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {
constexpr int RECORDS = 50;
constexpr int FRAME_BYTES = 112;
constexpr uint16_t DIVISOR_9600 = 12;
constexpr uint8_t FORMAT_8N1 = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr int FLOOR_WAKES = 2000;
constexpr int FLOOR_TICK_WAKES = 40;
constexpr long TICK_NANOS = PIT_PULSES_PER_TICK * NANOS_PER_SECOND / PIT_HZ;
constexpr Nanos SHORT_SLICE = 100 * NANOS_PER_US;   // the least the kernel allows

// Counts allocations from the first frame's last byte (after the lone CR) to the hang-up's EOT,
// and notes when each byte of the frames left, into room taken before the run.
class AllocationWindow : public ForwardingLine {
public:
    explicit AllocationWindow(std::unique_ptr<Line> inner) : ForwardingLine(inner.get()), inner_(std::move(inner)) {
        starts.reserve(RECORDS + 1);
        frame_bytes.reserve(RECORDS * FRAME_BYTES);
    }
    void transmit(Nanos at, uint8_t byte) override {
        inner_->transmit(at, byte);
        if (!carrier_) return;
        if (sent_ > 0 && (sent_ - 1) % FRAME_BYTES == 0 && starts.size() < RECORDS) starts.push_back(at);
        if (sent_ > 0 && frame_bytes.size() < RECORDS * FRAME_BYTES) frame_bytes.push_back(at);
        if (++sent_ == 1 + FRAME_BYTES) counting = true;
        if (counting && byte == EOT) counting = false;
    }
    uint8_t modem_status(Nanos at) override {
        uint8_t msr = inner_->modem_status(at);
        carrier_ = carrier_ || (msr & MSR_DCD) != 0;
        return msr;
    }
    std::vector<Nanos> starts;
    std::vector<Nanos> frame_bytes;   // when each byte of each frame left, frame after frame

private:
    std::unique_ptr<Line> inner_;
    bool carrier_ = false;
    int sent_ = 0;   // since carrier: the lone CR, then the frames
};

// The scheduler's slice of the calling thread (and of the threads and processes it starts) for
// ordinary tasks, which a kernel with EEVDF (6.6 and later) lets any user shorten: a task of a
// short slice is woken ahead of one running a long one. 0 is the kernel's own. Returns whether
// the kernel took it.
bool set_slice(Nanos slice_ns) {
    struct SchedAttr {   // struct sched_attr of <linux/sched/types.h>, which clashes with <sched.h>
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
        uint32_t util_min, util_max;
    } attr{};
    attr.size = sizeof attr;
    attr.runtime = static_cast<uint64_t>(slice_ns);   // SCHED_OTHER, nice 0
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

// Two busy processes a core, niced: a desktop with work in the background.
std::vector<pid_t> load_the_machine() {
    std::vector<pid_t> busy;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < 2 * cores; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            set_slice(0);   // the load keeps the kernel's slice, whatever the machine's thread has
            if (nice(19) == -1) {}
            for (volatile unsigned long spin = 0;; spin = spin + 1) {}
        }
        if (pid > 0) busy.push_back(pid);
    }
    return busy;
}

// The time lost inside the frames: each gap between two bytes of a frame beyond one character
// time is the program's thread waking late (the 8250 holds one byte ahead of the one shifting).
void print_stalls(const std::vector<Nanos>& bytes, Nanos char_time) {
    constexpr Nanos LATE = NANOS_PER_MS / 2;
    Nanos lost = 0;
    int late = 0, gaps = 0;
    for (size_t i = 1; i < bytes.size(); ++i) {
        if (i % FRAME_BYTES == 0) continue;   // the answer's wait, not a gap inside a frame
        Nanos over = bytes[i] - bytes[i - 1] - char_time;
        ++gaps;
        if (over > 0) lost += over;
        if (over > LATE) ++late;
    }
    size_t frames = bytes.size() / FRAME_BYTES;
    if (frames == 0) return;
    std::printf("  inside the frames: %d of %d gaps between bytes over a character time by > 0.5 ms, %.3f ms lost a frame\n",
                late, gaps, static_cast<double>(lost) / static_cast<double>(frames) / NANOS_PER_MS);
}

// A bare wake-up's CPU at the two periods a run sleeps for: a character time (the bytes of a
// frame) and a tick (the waits, the answer's, the screen's), measured before and after the run
// and averaged, as the machine's load changes while it runs.
struct WakeCost {
    double at_byte = 0, at_tick = 0;
    void add_measure(double weight) {
        at_byte += weight * bench::bare_wake_cpu(character_time(LineSettings{DIVISOR_9600, FORMAT_8N1}), FLOOR_WAKES);
        at_tick += weight * bench::bare_wake_cpu(TICK_NANOS, FLOOR_TICK_WAKES);
    }
};

int run(bool loaded, WakeCost cost) {
    std::string dir = bench::enter_run_files("9600", RECORDS);
    std::string error;
    if (!trace_open(dir + "/trace", &error)) std::fprintf(stderr, "trace: %s\n", error.c_str());
    int keys[2];
    if (pipe(keys) != 0) return 1;
    int screen = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Display display(screen, DisplayOptions{});
    PosixFiles files;
    LinuxDevices devices;
    devices.display = &display;
    devices.files = &files;
    devices.key_fd = keys[0];
    std::vector<pid_t> busy = loaded ? load_the_machine() : std::vector<pid_t>{};
    allocations = 0;
    int status = 0;
    size_t acknowledged = 0;
    std::vector<Nanos> starts, frame_bytes;
    double cpu = 0, wall_seconds = 0, wakes = 0;
    {
        LinuxMachine machine(false, devices);
        auto carrier = std::make_unique<SimCarrierLine>(*sim_scenario("clean"), machine.day);
        SimCarrierLine* sim = carrier.get();
        auto window = std::make_unique<AllocationWindow>(
            std::make_unique<bench::KeyAtHangUp>(std::make_unique<TraceLine>(std::move(carrier), 1), keys[1]));
        AllocationWindow* watched = window.get();
        machine.attach_com(0, std::move(window));
        machine_install(&machine);
        bench::Usage before = bench::usage_now();
        auto wall_before = std::chrono::steady_clock::now();
        status = run_transmission();
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
        bench::Usage after = bench::usage_now();
        wall_seconds = wall.count();
        cpu = after.cpu - before.cpu;
        wakes = static_cast<double>(after.wakes - before.wakes) / wall_seconds;
        counting = false;
        starts = watched->starts;
        frame_bytes = watched->frame_bytes;
        acknowledged = sim->host().acknowledged_count();
        machine_install(nullptr);
    }
    for (pid_t pid : busy) kill(pid, SIGKILL);
    for (pid_t pid : busy) waitpid(pid, nullptr, 0);
    trace_close();

    Nanos char_time = character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
    Nanos frame_time = FRAME_BYTES * char_time;
    // The host's delay runs from the frame's last byte to its answer's arrival.
    double floor_ms = static_cast<double>(frame_time + HOST_ANSWER_DELAY) / NANOS_PER_MS;
    std::printf("%s:\n", loaded ? "beside two busy processes a core (nice 19)" : "on a quiet machine");
    std::printf("  exit status %d, %zu frames acknowledged, %zu frames seen\n", status, acknowledged, starts.size());
    cost.add_measure(0.5);
    // Each byte of a frame is a wake a character time after the last; the others are longer.
    double byte_wakes = static_cast<double>(frame_bytes.size()) / wall_seconds;
    double floor = byte_wakes * cost.at_byte + std::max(0.0, wakes - byte_wakes) * cost.at_tick;
    std::printf("  whole run      %7.2f s wall  %7.3f%% CPU  %6.1f wake-ups/s (floor %.3f%%: %.2fx)  target <= 1.1x\n",
                wall_seconds, 100 * cpu / wall_seconds, wakes, 100 * floor, cpu / wall_seconds / floor);
    std::printf("  heap allocations from the first frame to the hang-up: %ld           target 0\n",
                allocations.load());
    if (starts.size() >= 2) {
        double mean = static_cast<double>(starts.back() - starts.front()) / static_cast<double>(starts.size() - 1) / NANOS_PER_MS;
        std::printf("  frame cycle    %7.2f ms, floor %.2f ms (112 bytes + the host's %lld ms): %.4f   target <= 1.001\n",
                    mean, floor_ms, static_cast<long long>(HOST_ANSWER_DELAY / NANOS_PER_MS), mean / floor_ms);
    }
    print_stalls(frame_bytes, char_time);
    close(screen);
    close(keys[0]);
    close(keys[1]);
    bench::leave_run_files(dir);
    return status == 1 && acknowledged == RECORDS ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    bool loaded = false, short_slice = false;
    for (int i = 1; i < argc; ++i) {
        loaded = loaded || std::strcmp(argv[i], "--loaded") == 0;
        short_slice = short_slice || std::strcmp(argv[i], "--short-slice") == 0;
    }
    if (short_slice)
        std::printf("the machine's thread with a scheduler slice of %lld us: %s\n",
                    static_cast<long long>(SHORT_SLICE / NANOS_PER_US),
                    set_slice(SHORT_SLICE) ? "taken" : "refused by this kernel");
    std::printf("real-time transfer of %d records at 9600 8N1 on the simulated carrier (sim:clean, --trace, a screen)\n",
                RECORDS);
    WakeCost cost;
    cost.add_measure(0.5);
    std::printf("a bare wake-up costs %.1f us of CPU here a character time apart, %.1f us a tick apart: the floor\n"
                "is the run's wake-ups at those costs, the bytes of the frames at the first, the others at the second\n",
                2 * cost.at_byte * 1e6, 2 * cost.at_tick * 1e6);
    int status = run(false, cost);
    if (loaded) status |= run(true, cost);
    return status;
}
