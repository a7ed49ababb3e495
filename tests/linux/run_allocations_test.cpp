// tests/linux/run_allocations_test.cpp — a whole real-time run on the Linux machine, COM1 on the
// simulated carrier (`--com1 sim:clean --trace FILE`, the screen drawn to /dev/null), with every
// heap allocation of the process counted: none from the first frame to the hang-up, on the
// program's thread or the display's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "driver/driver.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/lines/trace.h"
#include "platform/sim/sim_real_time.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(size_t size) {
    if (counting) ++allocations;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(size_t size, std::align_val_t alignment) {
    if (counting) ++allocations;
    size_t align = static_cast<size_t>(alignment);
    void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {
constexpr int CLAIMS = 4;
constexpr int FRAME_BYTES = 112;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ANY_KEY = 'x';

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Counts from the first frame's last byte (the lone CR, then 112 bytes, after carrier) to the
// hang-up's first byte, the EOT; types the closing prompt's key once DTR drops. The terminal is
// resized during the second frame, so that a whole picture is drawn again while counting.
class RunWatch : public ForwardingLine {
public:
    RunWatch(std::unique_ptr<Line> inner, int key_fd, LinuxMachine* machine)
        : ForwardingLine(inner.get()), inner_(std::move(inner)), key_fd_(key_fd), machine_(machine) {}
    void control(Nanos at, bool dtr, bool rts) override {
        if (dtr_was_ && !dtr && write(key_fd_, &ANY_KEY, 1) != 1) std::perror("key");
        dtr_was_ = dtr;
        inner_->control(at, dtr, rts);
    }
    void transmit(Nanos at, uint8_t byte) override {
        inner_->transmit(at, byte);
        if (!carrier_) return;
        if (++sent_ == 1 + FRAME_BYTES) counting = true;
        if (sent_ == 1 + FRAME_BYTES + FRAME_BYTES / 2) machine_->display_resized(100, 30);
        if (counting && byte == EOT) counting = false;
    }
    uint8_t modem_status(Nanos at) override {
        uint8_t msr = inner_->modem_status(at);
        carrier_ = carrier_ || (msr & MSR_DCD) != 0;
        return msr;
    }
    int sent() const { return sent_; }

private:
    std::unique_ptr<Line> inner_;
    int key_fd_;
    LinuxMachine* machine_;
    bool dtr_was_ = false;
    bool carrier_ = false;
    int sent_ = 0;
};

TEST(RealTimeRun, NoAllocationFromTheFirstFrameToTheHangUp) {
    char dir[] = "/tmp/zantcomm-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    alarm(300);   // a run that waits for a key nobody types ends the test binary, not the suite's day
    std::string record = "1,9600,8,1,N   CLAIMS.TXT";
    record.resize(46, ' ');
    record += " 0,5550142\r\n";
    record.resize(80, ' ');
    write_file("ZANTCOMM.CFG", record);
    std::string claims;
    for (int i = 0; i < CLAIMS; ++i) claims += "CLM000" + std::to_string(i + 1) + " SAMPLE PATIENT 19700101 PRV4471\r\n";
    write_file("CLAIMS.TXT", claims);
    std::string error;
    ASSERT_TRUE(trace_open(std::string(dir) + "/trace", &error)) << error;

    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    int screen = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(screen, 0);
    Display display(screen, DisplayOptions{});
    PosixFiles files;
    LinuxDevices devices;
    devices.display = &display;
    devices.key_fd = keys[0];
    devices.files = &files;
    int status = 0, frames = 0;
    long counted = 0;
    {
        LinuxMachine machine(false, devices);
        auto carrier = std::make_unique<SimCarrierLine>(*sim_scenario("clean"), machine.day);
        SimCarrierLine* sim = carrier.get();
        auto watch = std::make_unique<RunWatch>(std::make_unique<TraceLine>(std::move(carrier), 1), keys[1], &machine);
        RunWatch* watched = watch.get();
        machine.attach_com(0, std::move(watch));
        machine_install(&machine);
        status = run_transmission();
        counting = false;
        counted = allocations;
        frames = static_cast<int>(sim->host().acknowledged_count());
        EXPECT_GT(watched->sent(), CLAIMS * FRAME_BYTES);
        machine_install(nullptr);
    }
    trace_close();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(frames, CLAIMS);
    alarm(0);
    EXPECT_EQ(counted, 0) << "heap allocations between the first frame and the hang-up";
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT", "trace"}) unlink(name);
    EXPECT_EQ(chdir(old_dir), 0);
    rmdir(dir);
    close(keys[0]);
    close(keys[1]);
    close(screen);
}
}  // namespace
