// src/platform/linux/sound/tones.cpp — speaker, bell and WAV file behind the machine's tone().
#include "platform/linux/sound/tones.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/files/posix_files.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/pc/clock.h"

namespace {
constexpr int16_t AMPLITUDE = 8000;
constexpr mode_t WAV_MODE = 0644;
const char* const SPEAKER_EVENT_DEVICE = "/dev/input/by-path/platform-pcspkr-event-spkr";

// Whatever sounds, stops with the terminal's restoration, a crash included.
int console_fd = -1;
int event_fd = -1;

// Works from file-scope descriptors because it is registered as a plain function with no speaker
// object. A descriptor still at -1 is skipped.
void silence_now() {
    if (console_fd >= 0) ioctl(console_fd, KIOCSOUND, 0);
    if (event_fd >= 0) {
        struct input_event ev{};
        ev.type = EV_SND;
        ev.code = SND_TONE;
        ev.value = 0;
        ssize_t ignored = ::write(event_fd, &ev, sizeof ev);
        (void)ignored;
    }
}

class ConsoleSpeaker : public Speaker {
public:
    void tone(Nanos, uint16_t hz) override {
        // KIOCSOUND takes a period in timer ticks, not a frequency: with the PC's clock of about
        // 1.19 MHz, 440 Hz becomes roughly 2700. Zero is tested first, both to switch the sound
        // off and to avoid dividing by it.
        ioctl(console_fd, KIOCSOUND, hz == 0 ? 0 : static_cast<int>(PIT_HZ / hz));
    }
};

class EventSpeaker : public Speaker {
public:
    void tone(Nanos, uint16_t hz) override {
        struct input_event ev{};
        ev.type = EV_SND;
        ev.code = SND_TONE;
        ev.value = hz;
        ssize_t ignored = ::write(event_fd, &ev, sizeof ev);
        (void)ignored;
    }
};

// WAV fields are little-endian; writing byte by byte keeps that order on any host.
void put16(std::FILE* f, uint16_t v) {
    std::fputc(v & 0xFF, f);
    std::fputc(v >> 8, f);
}

void put32(std::FILE* f, uint32_t v) {
    put16(f, static_cast<uint16_t>(v & 0xFFFF));
    put16(f, static_cast<uint16_t>(v >> 16));
}

void put_header(std::FILE* f, uint32_t samples, int sample_rate) {
    uint32_t data_bytes = samples * 2;
    std::fputs("RIFF", f);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's head make 36.
    put32(f, 36 + data_bytes);
    std::fputs("WAVEfmt ", f);
    put32(f, 16);
    put16(f, 1);   // PCM
    put16(f, 1);   // mono
    put32(f, static_cast<uint32_t>(sample_rate));
    put32(f, static_cast<uint32_t>(sample_rate * 2));
    put16(f, 2);
    put16(f, 16);
    std::fputs("data", f);
    put32(f, data_bytes);
}

// How many samples each step lasts, silences shortened, and the file's length.
std::vector<int64_t> step_samples(const std::vector<ToneStep>& steps, Nanos end, int rate, Nanos max_silence) {
    std::vector<int64_t> samples;
    Nanos file_time = 0;
    int64_t total = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        Nanos until = i + 1 < steps.size() ? steps[i + 1].at : end;
        Nanos length = std::max<Nanos>(until - steps[i].at, 0);
        if (steps[i].hz == 0 && length > max_silence) length = max_silence;
        // Counted from the start of the file, so that rounding never adds up across steps.
        file_time += length;
        // At 8000 samples a second, steps of 187.5 us are 1.5 samples each: the ends fall at 1, 3,
        // 4 and 6, so the steps get 1, 2, 1 and 2 samples.
        int64_t end_sample = file_time * rate / NANOS_PER_SECOND;
        samples.push_back(end_sample - total);
        total = end_sample;
    }
    return samples;
}
bool write_wav(std::FILE* f, const std::vector<ToneStep>& steps, Nanos end, int sample_rate, Nanos max_silence);
}  // namespace

// The phase is the fraction of a cycle done, kept by the caller between samples. At 1000 Hz and
// 8000 samples a second it grows by 0.125, giving four high samples, then four low. Silence leaves
// it where it was.
int16_t square_sample(double* phase, uint16_t hz, int sample_rate, int16_t amplitude) {
    if (hz == 0) return 0;
    int16_t v = *phase < 0.5 ? amplitude : static_cast<int16_t>(-amplitude);
    *phase += static_cast<double>(hz) / sample_rate;
    if (*phase >= 1) *phase -= 1;
    return v;
}

void BellSpeaker::tone(Nanos at, uint16_t hz) {
    // One bell per burst: a change of pitch while sounding, or a tone back before BURST_GAP has
    // passed, rings nothing.
    if (hz != 0 && !sounding_ && at - silent_since_ >= BURST_GAP) {
        ssize_t ignored = ::write(fd_, "\a", 1);
        (void)ignored;
    }
    if (hz == 0 && sounding_) silent_since_ = at;
    sounding_ = hz != 0;
}

WavSpeaker::WavSpeaker(std::string path) : path_(std::move(path)) {
    std::string reason;
    fd_ = create_output_file(path_, WAV_MODE, &reason);
    if (fd_ < 0) error_ = path_ + ": " + reason;
}

WavSpeaker::~WavSpeaker() {
    if (fd_ >= 0) ::close(fd_);
}

void WavSpeaker::tone(Nanos at, uint16_t hz) {
    if (finished_) return;
    if (steps_.empty() && hz == 0) return;   // the file starts with the first tone
    // An unchanged pitch adds no step; the earlier one simply lasts longer.
    if (!steps_.empty() && steps_.back().hz == hz) return;
    steps_.push_back(ToneStep{at, hz});
}

void WavSpeaker::finish(Nanos at) {
    if (finished_) return;
    // Set before anything can fail, so a second call never writes again and later tones are
    // ignored.
    finished_ = true;
    if (fd_ < 0) return;
    std::FILE* f = ::fdopen(fd_, "wb");
    if (f == nullptr) {
        error_ = path_ + ": " + std::strerror(errno);
        return;
    }
    // The stream owns the descriptor now and write_wav closes it; the destructor must not close
    // that number again.
    fd_ = -1;
    if (!write_wav(f, steps_, at, SAMPLE_RATE, MAX_SILENCE)) error_ = path_ + ": " + std::strerror(errno);
}

bool WavSpeaker::write_error(std::string* error) const {
    if (error_.empty()) return false;
    *error = error_;
    return true;
}

bool write_tone_wav(const std::string& path, const std::vector<ToneStep>& steps, Nanos end, int sample_rate,
                    Nanos max_silence) {
    std::string reason;
    int fd = create_output_file(path, WAV_MODE, &reason);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        // A failed fdopen leaves the descriptor open, so it is closed here.
        if (fd >= 0) ::close(fd);
        return false;
    }
    return write_wav(f, steps, end, sample_rate, max_silence);
}

namespace {
// Closes the stream whether or not the writing succeeded. The samples are counted first because
// the header, written before them, holds their total.
bool write_wav(std::FILE* f, const std::vector<ToneStep>& steps, Nanos end, int sample_rate, Nanos max_silence) {
    std::vector<int64_t> samples = step_samples(steps, end, sample_rate, max_silence);
    int64_t total = 0;
    for (int64_t n : samples) total += n;
    put_header(f, static_cast<uint32_t>(total), sample_rate);
    // Carried across the steps, so a new pitch continues the wave instead of restarting its cycle.
    double phase = 0;
    for (size_t i = 0; i < steps.size(); ++i)
        for (int64_t k = 0; k < samples[i]; ++k)
            put16(f, static_cast<uint16_t>(square_sample(&phase, steps[i].hz, sample_rate, AMPLITUDE)));
    // Read before fclose, after which the stream is gone. fclose flushes what is still buffered,
    // so a full disk may show only there; both results count.
    bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}
}  // namespace

std::unique_ptr<Speaker> open_pc_speaker(int terminal_fd) {
    // Asking for silence doubles as the probe: it makes no sound, and fails where the terminal is
    // not a console. The event device is tried next, and nullptr means neither is usable.
    if (ioctl(terminal_fd, KIOCSOUND, 0) == 0) {
        console_fd = terminal_fd;
        terminal_on_restore(silence_now);
        return std::make_unique<ConsoleSpeaker>();
    }
    int fd = ::open(SPEAKER_EVENT_DEVICE, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        event_fd = fd;
        terminal_on_restore(silence_now);
        return std::make_unique<EventSpeaker>();
    }
    return nullptr;
}
