// tests/linux/sound/tones_test.cpp — the WAV file of a tone sequence, and the bell in a tone's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/sound/tones.h"
#include "support/scratch_dir.h"

namespace {
// Writes tone sequences to WAV files, reads them back as samples and measures their pitch, and
// counts the bell characters a sequence produces. read_wav checks the header against the file's
// size and returns a Wav, from which frequency() or a count of sign changes gives the pitch of a
// stretch. WavSpeaker takes timed tone() calls, ends with finish() and reports trouble through
// write_error(), while write_tone_wav takes the whole list at once. Other cases cover paths that
// must be refused, and BellSpeaker is read through a pipe.
struct Wav {
    int rate = 0, channels = 0, bits = 0;
    std::vector<int16_t> samples;
};

// Expects the plain 44-byte header, with the data chunk directly after the format, and
// little-endian numbers. Both size fields are checked against the real length: 2646 samples are
// 5292 bytes of data, so the file has 5336 bytes and the field at offset 4 holds 5328.
Wav read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return static_cast<int>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
    Wav wav;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    wav.channels = u16(22);
    wav.rate = static_cast<int>(u32(24));
    wav.bits = u16(34);
    uint32_t data = u32(40);
    EXPECT_EQ(data, bytes.size() - 44);
    for (size_t at = 44; at + 1 < bytes.size(); at += 2) wav.samples.push_back(static_cast<int16_t>(u16(at)));
    return wav;
}

// The frequency of a stretch of square wave, from its rising edges.
double frequency(const Wav& wav, size_t from, size_t to) {
    int rises = 0;
    size_t first = 0, last = 0;
    // Starting at from + 1 keeps the comparison inside the stretch. A rise must go straight from
    // below zero to above it, so the start of a tone after silence does not count.
    for (size_t i = from + 1; i < to; ++i)
        if (wav.samples[i - 1] < 0 && wav.samples[i] > 0) {
            if (rises++ == 0) first = i;
            last = i;
        }
    if (rises < 2) return 0;
    // N rises enclose N - 1 whole periods. Rises at samples 18, 35 and 53 give 2 * 44100 / 35, or
    // 2520 Hz. Fewer than two rises enclose no period, and the zero returned above also avoids a
    // division by zero.
    return (rises - 1) * static_cast<double>(wav.rate) / static_cast<double>(last - first);
}

TEST(WavFile, TheAlarmCycleAsSteps) {
    ScratchDir dir;
    std::string path = dir.file("alarm.wav");
    const Nanos ms = NANOS_PER_MS;
    std::vector<ToneStep> steps = {{0, 2500}, {15 * ms, 1500}, {30 * ms, 0}, {30 * ms, 250}, {45 * ms, 150}, {60 * ms, 0}};
    ASSERT_TRUE(write_tone_wav(path, steps, 60 * ms, 44100, NANOS_PER_SECOND));
    Wav wav = read_wav(path);
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    ASSERT_EQ(wav.samples.size(), 2646u);   // 60 ms
    const size_t step = 661;                // 15 ms at 44.1 kHz, within a sample
    EXPECT_NEAR(frequency(wav, 0, step), 2500, 60);
    EXPECT_NEAR(frequency(wav, step, 2 * step), 1500, 60);
    // 250 Hz and 150 Hz last less than four periods in 15 ms: count sign changes instead.
    int changes = 0;
    for (size_t i = 2 * step + 1; i < wav.samples.size(); ++i) changes += (wav.samples[i - 1] < 0) != (wav.samples[i] < 0);
    // Two changes a period: 3.75 periods of 250 Hz and 2.25 of 150 Hz make 12, give or take the
    // parts of a period at the ends.
    EXPECT_NEAR(changes, 2 * (15 * 250 + 15 * 150) / 1000, 2);
}

TEST(WavFile, LongSilencesAreShortened) {
    ScratchDir dir;
    std::string path = dir.file("gap.wav");
    const Nanos ms = NANOS_PER_MS;
    WavSpeaker speaker(path);
    speaker.tone(5 * NANOS_PER_SECOND, 0);     // silence before the first tone is left out
    speaker.tone(10 * NANOS_PER_SECOND, 2500);
    speaker.tone(10 * NANOS_PER_SECOND + 50 * ms, 0);
    speaker.tone(70 * NANOS_PER_SECOND, 1500);  // a minute later: the gap becomes one second
    // The same tone at the same time once more must add no samples; the total below would show it.
    speaker.tone(70 * NANOS_PER_SECOND, 1500);
    speaker.finish(70 * NANOS_PER_SECOND + 50 * ms);
    std::string error;
    EXPECT_FALSE(speaker.write_error(&error)) << error;
    Wav wav = read_wav(path);
    // Two tones of 50 ms are 2205 samples each, and the minute between them is cut to one second,
    // 44100 samples. The second tone therefore begins at sample 46305.
    EXPECT_EQ(wav.samples.size(), static_cast<size_t>(44100 + 2 * 2205));
    EXPECT_NEAR(frequency(wav, 0, 2205), 2500, 60);
    EXPECT_NEAR(frequency(wav, 2205 + 44100, wav.samples.size()), 1500, 60);
}

TEST(WavFile, AnUnwritablePathIsReported) {
    WavSpeaker speaker("/nonexistent-dir/x.wav");
    speaker.tone(0, 2500);
    speaker.finish(NANOS_PER_MS);
    std::string error;
    EXPECT_TRUE(speaker.write_error(&error));
    EXPECT_NE(error.find("/nonexistent-dir/x.wav"), std::string::npos);
}

// The tones go to the file named and to nothing it might point at; a FIFO never holds the end.
TEST(WavFile, NoLinkFollowedNoFifoWaitedOn) {
    char dir[] = "/tmp/zantcomm-wav-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string target = std::string(dir) + "/precious", link = std::string(dir) + "/tones.wav";
    const std::string fifo = std::string(dir) + "/fifo.wav";
    std::ofstream(target) << "keep me";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Nobody reads this FIFO, so a plain blocking open for writing would wait forever and the test
    // would never end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {link, fifo}) {
        SCOPED_TRACE(path);
        WavSpeaker speaker(path);
        std::string error;
        EXPECT_TRUE(speaker.write_error(&error)) << "known before the run";
        speaker.tone(0, 2500);
        speaker.finish(NANOS_PER_MS);
        EXPECT_FALSE(write_tone_wav(path, {{0, 2500}}, NANOS_PER_MS, 44100, NANOS_PER_SECOND));
    }
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // "keep me" is 7 bytes long: a write or truncation through the link would have changed the
    // size.
    EXPECT_EQ(st.st_size, 7);
    std::string command = std::string("rm -rf '") + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(Bell, OncePerBurstOfTones) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
    BellSpeaker bell(pipe_fds[1]);
    const Nanos ms = NANOS_PER_MS;
    Nanos t = NANOS_PER_SECOND;
    // Fifteen cycles of 60 ms join into a single burst of 900 ms, because the silences at 30 and
    // 60 ms end at the moment they begin. The two seconds of silence after it separate the later
    // beep, which gives the second bell.
    for (int cycle = 0; cycle < 15; ++cycle) {   // the alarm: tones with silences of no length
        bell.tone(t, 2500);
        bell.tone(t + 15 * ms, 1500);
        bell.tone(t + 30 * ms, 0);
        bell.tone(t + 30 * ms, 250);
        bell.tone(t + 45 * ms, 150);
        bell.tone(t + 60 * ms, 0);
        t += 60 * ms;
    }
    bell.tone(t + 2 * NANOS_PER_SECOND, 2500);   // a beep later on
    bell.tone(t + 2 * NANOS_PER_SECOND + 50 * ms, 0);
    char buffer[64];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "\a\a");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}
}  // namespace
