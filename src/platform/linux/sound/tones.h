// src/platform/linux/sound/tones.h — the PC speaker's tones: a real tone where the machine can make
// one, the terminal bell in its place, nothing, or a WAV file of the exact sequence.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/clock.h"

struct ToneStep { Nanos at; uint16_t hz; };   // hz 0: silence from `at` on

constexpr int TONE_SAMPLE_RATE = 44100;

// The next sample of a square wave whose phase runs on across changes of frequency, as the
// speaker cone's would; 0 Hz gives silence.
int16_t square_sample(double* phase, uint16_t hz, int sample_rate, int16_t amplitude);

class Speaker {
public:
    virtual ~Speaker() = default;
    virtual void tone(Nanos at, uint16_t hz) = 0;   // 0 silences
    virtual void finish(Nanos at) { tone(at, 0); }  // the run ends
};

class SilentSpeaker : public Speaker {
public:
    void tone(Nanos, uint16_t) override {}
};

// One bell for each burst of tones: the alarm's warble or the beep rings once.
class BellSpeaker : public Speaker {
public:
    explicit BellSpeaker(int terminal_fd) : fd_(terminal_fd) {}
    void tone(Nanos at, uint16_t hz) override;

private:
    static constexpr Nanos BURST_GAP = 250 * NANOS_PER_MS;
    int fd_;
    bool sounding_ = false;
    Nanos silent_since_ = -BURST_GAP;
};

// Every tone with its start and end, written as a 16-bit mono square wave when the run ends.
// Silences longer than MAX_SILENCE (the operator reading a message) are shortened to it.
class WavSpeaker : public Speaker {
public:
    static constexpr int SAMPLE_RATE = TONE_SAMPLE_RATE;
    static constexpr Nanos MAX_SILENCE = NANOS_PER_SECOND;
    // The file is opened now, so that one that cannot be written is known before the run.
    explicit WavSpeaker(std::string path);
    ~WavSpeaker() override;
    WavSpeaker(const WavSpeaker&) = delete;
    WavSpeaker& operator=(const WavSpeaker&) = delete;
    void tone(Nanos at, uint16_t hz) override;
    void finish(Nanos at) override;
    bool write_error(std::string* error) const;   // the file could not be opened or written

private:
    std::string path_;
    int fd_ = -1;
    std::vector<ToneStep> steps_;
    std::string error_;
    bool finished_ = false;
};

// Writes the steps as a WAV file, opened as every file the program writes is (no link followed,
// regular files only); false with errno set when the file cannot be written.
bool write_tone_wav(const std::string& path, const std::vector<ToneStep>& steps, Nanos end, int sample_rate,
                    Nanos max_silence);

// The PC speaker through the Linux console (KIOCSOUND) or the input device of the speaker
// (SND_TONE), when this process may use either; nullptr when neither is there.
std::unique_ptr<Speaker> open_pc_speaker(int terminal_fd);
