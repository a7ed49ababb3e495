// src/platform/sim/sim_machine.h — the simulated PC: a virtual clock that jumps when the program
// idles, recorded tones, scripted keys, files in memory or on disk with injected faults.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pc/pc.h"
#include "platform/sim/sim_files.h"

constexpr Nanos SIM_BUS_ACCESS = NANOS_PER_US;
constexpr Nanos SIM_DEFAULT_LIMIT = 4LL * 3600 * NANOS_PER_SECOND;   // a run that lasts longer hangs

// Thrown only by the machine, caught only by sim_run: the program never sees it.
struct SimExit { int status; };
struct SimFailure : std::runtime_error { using std::runtime_error::runtime_error; };

struct Tone { Nanos at; uint16_t hz; };     // hz 0: silence

struct SimOptions {
    bool monochrome = false;
    Nanos start_of_day = 10LL * 3600 * NANOS_PER_SECOND;
    uint16_t cursor_shape = 0x0607;
    Nanos limit = SIM_DEFAULT_LIMIT;
};

class SimMachine : public Pc {
public:
    explicit SimMachine(const SimOptions& options = SimOptions{});

    Nanos now() override { return now_; }
    void idle_until(Nanos deadline) override;
    void bus_access() override;
    void wait_for_key() override;
    void tone(uint16_t hz) override { tones.push_back(Tone{now_, hz}); }
    [[noreturn]] void terminate(int status) override { throw SimExit{status}; }
    Nanos machine_next_event() override { return NEVER; }
    void key_wait_begins() override {
        screens_at_key_wait.push_back(video);
        if (on_key_wait) on_key_wait();
    }
    void video_stored(uint16_t offset, uint16_t cell) override {
        if (on_video_store) on_video_store(offset, cell);
    }

    // Keys: typed at a time, or when the program waits for one.
    void key(uint8_t byte, Nanos at = WHEN_WAITED) { keys.push(at, byte); }
    void extended_key(uint8_t scan, Nanos at = WHEN_WAITED) { keys.push(at, 0, scan); }

    std::vector<Tone> tones;
    std::vector<VideoMemory> screens_at_key_wait;   // the screen each time the program waits for a key
    SimFiles files;
    std::function<void(uint16_t offset, uint16_t cell)> on_video_store;   // every store, for tests
    std::function<void()> on_key_wait;   // every wait for a key, before it looks at the queue

    // Screen helpers.
    std::string row_text(int row) const;                  // 0-based row, CP437 bytes as they are
    std::string text_at(int column, int row, int length) const;   // 1-based screen position
    uint8_t attribute_at(int column, int row) const;      // 1-based screen position
    std::string screen_dump() const;                       // 25 lines of CP437 bytes
    void fill_screen_pattern();                            // varied characters and attributes

private:
    Nanos now_ = 0;
    Nanos limit_;
};

// Runs entry on the machine, returning its exit status (from the entry or from terminate()).
int sim_run(SimMachine& machine, int (*entry)());
