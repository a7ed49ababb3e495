// src/platform/linux/sound/tones_player.h — real tones through a sound server or an ALSA device: a
// player program found on PATH, fed a square wave on its standard input by a thread of its own.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/sound/tones.h"

// Where to look for a player and for what it plays through; from_environment() reads $PATH and
// $XDG_RUNTIME_DIR.
struct PlayerSearch {
    std::string path;          // directories separated by ':'; relative ones are skipped
    std::string runtime_dir;   // the sound servers' sockets live here; empty: none
    std::string snd_dir = "/dev/snd";
    static PlayerSearch from_environment();
};

enum class StreamHeader { none, au };   // raw samples, or an AU stream whose header says so

struct SoundPlayer {
    std::string program;        // the absolute path found on PATH
    const char* const* argv;    // fixed arguments, argv[0] the player's name
    StreamHeader header;
};

// The first of pw-play, paplay and aplay that is on PATH while its server or device is there.
bool find_sound_player(const PlayerSearch& search, SoundPlayer* player);

// The machine's time, as the tones carry it, runs at the pace of this clock (CLOCK_MONOTONIC
// unless a test gives its own).
using PlayerClock = Nanos (*)();

struct PlayerPacing {
    PlayerClock clock = nullptr;
    // The sound device's clock drifts from ours: where the player holds more than this, blocks of
    // silence are left out, so that the pipe never fills and the tones keep their times.
    Nanos most_held = 100 * NANOS_PER_MS;
};

// Tones sent to a player as 16-bit mono samples at TONE_SAMPLE_RATE. The program's thread only
// hands each change over; a thread of the speaker renders the wave a few milliseconds behind the
// clock, silence included, so that each tone lasts its length to the sample. A player that dies
// or stops reading leaves the terminal bell in its place for the rest of the run.
class PlayerSpeaker : public Speaker {
public:
    static constexpr int BLOCK_SAMPLES = 220;   // 5 ms
    static constexpr Nanos RENDER_LAG = 2 * NANOS_PER_MS;

    // nullptr when the player cannot be started.
    static std::unique_ptr<PlayerSpeaker> start(const SoundPlayer& player, int bell_fd,
                                                const PlayerPacing& pacing = PlayerPacing());
    ~PlayerSpeaker() override;

    void tone(Nanos at, uint16_t hz) override;
    // Renders up to `at`, closes the player's input and reaps it (SIGTERM if it lingers).
    void finish(Nanos at) override;
    bool fell_back() const { return failed_.load(); }
    pid_t player_process() const { return pid_; }   // for a test to wait on

private:
    struct Ring;
    PlayerSpeaker(pid_t pid, int fd, StreamHeader header, int bell_fd, const PlayerPacing& pacing);
    void feed();
    bool render_until(Nanos until);
    bool write_samples(const int16_t* samples, int count);
    bool player_holds_enough() const;
    void fail();
    bool player_gone() const;
    void reap();

    pid_t pid_;
    int fd_;
    StreamHeader header_;
    BellSpeaker bell_;
    PlayerClock clock_;
    Nanos most_held_;
    std::unique_ptr<Ring> ring_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<Nanos> finish_at_{0};
    Nanos offset_ = 0;                    // clock minus machine time, learnt at the first tone
    bool offset_known_ = false;
    std::thread feeder_;
    bool finished_ = false;

    // The feeder's own state.
    Nanos stream_start_ = 0;              // the clock's time of the first sample
    int64_t written_ = 0;                 // samples handed to the player so far
    uint16_t hz_ = 0;
    double phase_ = 0;
};

// find_sound_player(), then start(); nullptr when there is none or it cannot start.
std::unique_ptr<Speaker> open_sound_player(int bell_fd, const PlayerSearch& search);

// --sound auto: the PC speaker, else a player, else the terminal bell.
std::unique_ptr<Speaker> open_auto_speaker(int terminal_fd, int bell_fd, const PlayerSearch& search);
