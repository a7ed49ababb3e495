// bench/display_latency.cpp — how long a store into video memory takes to reach the terminal:
// whole real-time runs on the simulated carrier (sim:clean) at 9600 and 2400 baud, the screen
// drawn into a pipe that a reader follows byte by byte, as a terminal would show it. Every store
// that changed a cell is matched with the first time the terminal shows that cell so; a store
// overwritten before any drawing showed it is counted apart with how long it lived (a screen
// refreshed every 20 ms would not have shown one that lived less), and a cell whose last store
// never reached the terminal is a picture lost, unless the run ended within 20 ms of it (the
// closing's last stores). Prints percentiles and the target.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "bench_run_files.h"
#include "driver/driver.h"
#include "platform/linux/terminal/cp437.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/files/posix_files.h"
#include "platform/sim/sim_real_time.h"

namespace {
constexpr int RECORDS = 10;
constexpr double TARGET_MS = 20;

Nanos monotonic() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * NANOS_PER_SECOND + ts.tv_nsec;
}

struct Store { Nanos at; int cell; char32_t shows; };
struct Shown { Nanos at; char32_t glyph; };

// Notes every store that changes a cell, with the real time it happened.
class TimedMachine : public LinuxMachine {
public:
    using LinuxMachine::LinuxMachine;
    void video_stored(uint16_t offset, uint16_t cell) override {
        int index = offset / 2;
        if (index < SCREEN_CELLS && before_[index] != cell) {
            stores.push_back(Store{monotonic(), index, cp437_to_unicode(static_cast<uint8_t>(cell & 0xFF))});
            before_[index] = cell;
        }
        LinuxMachine::video_stored(offset, cell);
    }
    std::vector<Store> stores;

private:
    uint16_t before_[SCREEN_CELLS] = {};
};

// The terminal's side: cursor moves, clears and characters, each cell's glyphs with their times.
class ShadowTerminal {
public:
    explicit ShadowTerminal(int fd) : fd_(fd), shown_(SCREEN_CELLS) {}
    void follow() {
        unsigned char buffer[65536];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            Nanos at = monotonic();
            for (ssize_t i = 0; i < n; ++i) take(buffer[i], at);
        }
    }
    const std::vector<Shown>& shown(int cell) const { return shown_[static_cast<size_t>(cell)]; }

private:
    void put(char32_t glyph, Nanos at) {
        if (row_ >= 0 && row_ < SCREEN_ROWS && column_ >= 0 && column_ < SCREEN_COLUMNS)
            shown_[static_cast<size_t>(row_ * SCREEN_COLUMNS + column_)].push_back(Shown{at, glyph});
        ++column_;
    }
    void sequence(char final, Nanos at) {
        if (final == 'H') {
            int r = 1, c = 1;
            if (std::sscanf(params_.c_str(), "%d;%d", &r, &c) < 1) r = c = 1;
            row_ = r - 1;
            column_ = c - 1;
        } else if (final == 'J') {
            for (int i = 0; i < SCREEN_CELLS; ++i) shown_[static_cast<size_t>(i)].push_back(Shown{at, U' '});
        }
    }
    void take(unsigned char b, Nanos at) {
        if (state_ == 1) {
            state_ = b == '[' ? 2 : 0;
            params_.clear();
            return;
        }
        if (state_ == 2) {
            if (b >= 0x40 && b <= 0x7E) {
                sequence(static_cast<char>(b), at);
                state_ = 0;
            } else {
                params_ += static_cast<char>(b);
            }
            return;
        }
        if (b == 0x1B) {
            state_ = 1;
        } else if (utf8_left_ > 0) {
            glyph_ = glyph_ << 6 | (b & 0x3F);
            if (--utf8_left_ == 0) put(glyph_, at);
        } else if (b >= 0xE0) {
            glyph_ = b & 0x0F;
            utf8_left_ = 2;
        } else if (b >= 0xC0) {
            glyph_ = b & 0x1F;
            utf8_left_ = 1;
        } else {
            put(b, at);
        }
    }

    int fd_;
    std::vector<std::vector<Shown>> shown_;
    int state_ = 0, utf8_left_ = 0;
    char32_t glyph_ = 0;
    std::string params_;
    int row_ = 0, column_ = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void run_at(const char* baud) {
    std::string dir = bench::enter_run_files(baud, RECORDS);
    int keys[2], screen[2];
    if (pipe(keys) != 0 || pipe(screen) != 0) return;
    DisplayOptions options;
    options.colours = 16;
    Display display(screen[1], options);
    ShadowTerminal terminal(screen[0]);
    std::thread reader([&terminal] { terminal.follow(); });
    PosixFiles files;
    LinuxDevices devices;
    devices.display = &display;
    devices.key_fd = keys[0];
    devices.files = &files;
    std::vector<Store> stores;
    int status = 0;
    Nanos ended = 0;
    {
        TimedMachine machine(false, devices);
        machine.attach_com(0, std::make_unique<bench::KeyAtHangUp>(
                                  std::make_unique<SimCarrierLine>(*sim_scenario("clean"), machine.day), keys[1]));
        machine_install(&machine);
        status = run_transmission();
        ended = monotonic();
        machine_install(nullptr);
        machine.shutdown();
        stores = machine.stores;
    }
    close(screen[1]);
    reader.join();

    std::vector<double> latencies;
    int overwritten = 0, never_shown = 0, at_the_end = 0;
    double longest_unshown_ms = 0;   // of the stores overwritten before a drawing showed them
    for (size_t i = 0; i < stores.size(); ++i) {
        const Store& s = stores[i];
        Nanos next_store = NEVER;
        for (size_t j = i + 1; j < stores.size(); ++j)
            if (stores[j].cell == s.cell) {
                next_store = stores[j].at;
                break;
            }
        Nanos seen = NEVER;
        for (const Shown& shown : terminal.shown(s.cell))
            if (shown.at >= s.at && shown.glyph == s.shows) {
                seen = shown.at;
                break;
            }
        if (seen != NEVER && seen <= next_store) {
            latencies.push_back(static_cast<double>(seen - s.at) / NANOS_PER_MS);
        } else if (next_store == NEVER && static_cast<double>(ended - s.at) < TARGET_MS * NANOS_PER_MS) {
            ++at_the_end;   // the closing's last stores, which the run ended before drawing
        } else if (next_store == NEVER) {
            ++never_shown;   // a cell whose picture never reached the terminal
        } else {
            ++overwritten;
            longest_unshown_ms = std::max(longest_unshown_ms, static_cast<double>(next_store - s.at) / NANOS_PER_MS);
        }
    }
    std::printf("  %s baud: exit status %d, %zu stores shown, %d never shown, %d in the run's last %.0f ms\n", baud,
                status, latencies.size(), never_shown, at_the_end, TARGET_MS);
    std::printf("    %d overwritten before a drawing showed them, the longest-lived after %.2f ms\n", overwritten,
                longest_unshown_ms);
    std::printf("    store -> terminal  median %6.2f ms  99th percentile %6.2f ms  most %7.2f ms   target <= %.0f ms (99th)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), TARGET_MS);
    close(screen[0]);
    close(keys[0]);
    close(keys[1]);
    bench::leave_run_files(dir);
}
}  // namespace

int main() {
    std::printf("video store -> terminal, whole real-time runs of %d records on sim:clean\n", RECORDS);
    run_at("9600");
    run_at("2400");
    return 0;
}
