// tests/linux/sound/tones_player_test.cpp — tones through a player program: which player is taken, the
// square waves it is fed, and the bell when the player dies or stops reading. The players are
// small scripts in the test's own directory; the feeder runs on a clock the test moves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/terminal/terminal.h"
#include "platform/linux/sound/tones_player.h"

namespace {
// Runs PlayerSpeaker against shell scripts that stand in for sound players, and checks the choice
// of player, the samples it receives and the fall back to the bell. The fixture lays out a private
// directory with a PATH entry, a runtime directory and a sound device directory, and start() leads
// from the search through them to a running speaker. Tests set test_time before they call tone()
// and finish(), since the speaker's pacing reads that clock and not the real one. Results are read
// from the recorded file, a bell pipe or the state of the child process.
const Nanos ms = NANOS_PER_MS;

// Atomic, so that the clock can be read from a thread other than the one that moves it.
std::atomic<Nanos> test_time{0};
Nanos test_clock() { return test_time.load(); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PlayerTest : public testing::Test {
protected:
    // mkdtemp writes the final name into its argument, so the pattern is copied to a mutable,
    // terminated buffer. The directories are made parents first, as mkdir creates one level at a
    // time: /run must exist before /run/pulse. Tests with several cases also call this by hand to
    // start each case with empty directories and the clock at zero.
    void SetUp() override {
        std::string pattern = testing::TempDir() + "player-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        bin_ = dir_ + "/bin";
        runtime_ = dir_ + "/run";
        snd_ = dir_ + "/snd";
        for (const std::string& d : {bin_, runtime_, runtime_ + "/pulse", snd_}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        search_.path = bin_;
        search_.runtime_dir = runtime_;
        search_.snd_dir = snd_;
        test_time = 0;
    }
    void TearDown() override {
        for (int fd : sockets_) close(fd);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // The temporary stream is closed at the end of its statement, before anyone can run the
    // script: Linux refuses to execute a file that is still open for writing. The owner's execute
    // bit is what makes it a program for the search.
    void fake_player(const std::string& name, const std::string& body) {
        std::string path = bin_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    }
    // A player that keeps whatever it is given in `out`.
    std::string recording_player(const std::string& name) {
        std::string out = dir_ + "/" + name + ".raw";
        // With exec, cat takes the shell's place, so the process the speaker started is the one
        // that reads the samples and ends at the end of its input.
        fake_player(name, "exec cat > '" + out + "'");
        return out;
    }
    // Binding alone creates the socket file, and nothing here listens or answers: for the search,
    // the presence of the name has to be enough. The path must be shorter than sun_path so that
    // the zeroed structure still ends it with a NUL.
    void server_socket(const std::string& relative) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = runtime_ + "/" + relative;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
        sockets_.push_back(fd);
    }
    // Every sample reaches the player unless it lags behind by more than `most_held`.
    std::unique_ptr<PlayerSpeaker> start(int bell_fd = -1, Nanos most_held = NEVER) {
        // Returns null when the search finds no player, so callers assert on the result before
        // using it. With the default of NEVER for most_held, no sample is left out for lateness
        // and a recording can be compared in full.
        SoundPlayer player;
        if (!find_sound_player(search_, &player)) return nullptr;
        PlayerPacing pacing;
        pacing.clock = test_clock;
        pacing.most_held = most_held;
        return PlayerSpeaker::start(player, bell_fd, pacing);
    }

    std::string dir_, bin_, runtime_, snd_;
    PlayerSearch search_;
    std::vector<int> sockets_;
};

// The pipe does not block, so drain() on an empty one returns an empty string instead of hanging
// the test. A single read of 256 bytes is ample for the few bell characters expected.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    std::string drain() const {
        char buffer[256];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
};

// WNOWAIT leaves the dead child waitable, so the speaker can still collect it itself. The call is
// repeated only when a signal interrupted it; any other error ends the loop.
void wait_for_exit(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

TEST_F(PlayerTest, TheFirstPlayerWhoseServerOrDeviceIsThere) {
    struct Case {
        const char* name;
        std::vector<const char*> programs, sockets;
        bool pcm_device;
        const char* path;   // nullptr: the test's bin directory
        const char* chosen;   // nullptr: none
    };
    // A player counts only together with its own server or device. In "a server without its
    // player", pipewire-0 is there but pw-play is not, paplay lacks pulse/native, and so aplay is
    // taken for the PCM device. With both servers there, pw-play goes before paplay.
    const std::vector<Case> cases = {
        {"both servers", {"pw-play", "paplay", "aplay"}, {"pipewire-0", "pulse/native"}, true, nullptr, "pw-play"},
        {"pulse only", {"pw-play", "paplay"}, {"pulse/native"}, false, nullptr, "paplay"},
        {"a server without its player", {"paplay", "aplay"}, {"pipewire-0"}, true, nullptr, "aplay"},
        {"a device only", {"aplay"}, {}, true, nullptr, "aplay"},
        {"players without a server or device", {"pw-play", "paplay", "aplay"}, {}, false, nullptr, nullptr},
        {"servers without a player", {}, {"pipewire-0", "pulse/native"}, true, nullptr, nullptr},
        {"a relative PATH entry", {"paplay"}, {"pulse/native"}, false, "bin", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that no script, socket or device file of the case
        // before can be found. The first call removes the directory the framework's own SetUp
        // made.
        TearDown();
        SetUp();
        for (const char* program : c.programs) fake_player(program, "exit 0");
        for (const char* socket_name : c.sockets) server_socket(socket_name);
        if (c.pcm_device) std::ofstream(snd_ + "/pcmC0D0p") << "";
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        if (c.path != nullptr) {
            ASSERT_EQ(chdir(dir_.c_str()), 0);   // where "bin" would name the players
            search_.path = c.path;
        }
        SoundPlayer player;
        bool found = find_sound_player(search_, &player);
        // Back to the old directory before the result is judged: a failed assertion must not leave
        // the process inside a directory that is about to be removed.
        ASSERT_EQ(chdir(cwd), 0);
        if (c.chosen == nullptr) {
            EXPECT_FALSE(found) << player.program;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(player.program, bin_ + "/" + c.chosen);
        EXPECT_STREQ(player.argv[0], c.chosen);
    }
}

// One alarm cycle, a silence, the beep, and a silence at the end: what the program plays.
struct Step {
    Nanos at;
    uint16_t hz;
};
// A step holds until the next one, and 0 Hz is silence. The pair {40 ms, 0} and {40 ms, 250} makes
// a silence of no length, which must leave no zero samples between the two tones; the last silence
// runs from 280 ms to the end at 300 ms.
const std::vector<Step> SEQUENCE = {
    {10 * ms, 2500}, {25 * ms, 1500}, {40 * ms, 0},   {40 * ms, 250}, {55 * ms, 150}, {70 * ms, 0},
    {70 * ms, 2500}, {85 * ms, 1500}, {100 * ms, 0},  {100 * ms, 250}, {115 * ms, 150}, {130 * ms, 0},
    {180 * ms, 2500}, {230 * ms, 1500}, {280 * ms, 0},
};
const Nanos SEQUENCE_END = 300 * ms;

// The index of the first sample at or after t, rounded up. At a rate of 44100, 10 ms is exactly
// 441, while 15 ms is 661.5 and gives 662.
int64_t sample_at(Nanos t) { return (t * TONE_SAMPLE_RATE + NANOS_PER_SECOND - 1) / NANOS_PER_SECOND; }

// Joins pairs of bytes into signed samples: 0x12 0x34 is 0x1234 when big-endian and 0x3412
// otherwise. The bound at + 1 drops an odd last byte instead of reading past the end.
std::vector<int16_t> decode(const std::string& bytes, size_t from, bool big_endian) {
    std::vector<int16_t> samples;
    for (size_t at = from; at + 1 < bytes.size(); at += 2) {
        uint8_t hi = static_cast<uint8_t>(bytes[big_endian ? at : at + 1]);
        uint8_t lo = static_cast<uint8_t>(bytes[big_endian ? at + 1 : at]);
        samples.push_back(static_cast<int16_t>(hi << 8 | lo));
    }
    return samples;
}

TEST_F(PlayerTest, TheTonesArriveAsSquareWavesOfTheirFrequencies) {
    struct Case {
        const char* player;
        const char* socket;
        bool au;
    };
    for (const Case& c : {Case{"paplay", "pulse/native", false}, Case{"pw-play", "pipewire-0", true}}) {
        SCOPED_TRACE(c.player);
        TearDown();
        SetUp();
        std::string out = recording_player(c.player);
        server_socket(c.socket);
        std::unique_ptr<PlayerSpeaker> speaker = start();
        ASSERT_NE(speaker, nullptr);
        // The clock reaches each change as the program makes it, so the feeder renders as it goes.
        for (const Step& step : SEQUENCE) {
            test_time = step.at;
            speaker->tone(step.at, step.hz);
        }
        test_time = SEQUENCE_END;
        // finish() has to come before the recording is read, as the counts below need the last
        // samples to have passed through cat.
        speaker->finish(SEQUENCE_END);
        EXPECT_FALSE(speaker->fell_back());

        std::string bytes = slurp(out);
        size_t header = 0;
        // The pw-play stream begins with an AU header, at least 24 bytes long, and its samples are
        // big-endian; paplay gets bare little-endian samples from the first byte.
        if (c.au) {
            ASSERT_GE(bytes.size(), 24u);
            EXPECT_EQ(bytes.substr(0, 4), ".snd");
            header = 24;
        }
        std::vector<int16_t> samples = decode(bytes, header, c.au);
        EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(sample_at(SEQUENCE_END)), 2);
        Nanos from = 0;
        uint16_t hz = 0;
        // One round more than there are steps: round i checks the stretch that ends at step i, and
        // the last one ends at SEQUENCE_END. The first stretch is the silence from 0 to 10 ms. Two
        // steps at the same time give a == b, an empty stretch that passes with no samples looked
        // at.
        for (size_t i = 0; i <= SEQUENCE.size(); ++i) {
            Nanos to = i < SEQUENCE.size() ? SEQUENCE[i].at : SEQUENCE_END;
            // The end is held to the samples received, because the size check above tolerates a
            // recording two samples short.
            int64_t a = sample_at(from), b = std::min<int64_t>(sample_at(to), static_cast<int64_t>(samples.size()));
            SCOPED_TRACE(testing::Message() << hz << " Hz from " << from / ms << " ms to " << to / ms << " ms");
            int changes = 0, zeros = 0;
            for (int64_t k = a; k < b; ++k) {
                zeros += samples[k] == 0;
                // Skipping k == a keeps the jump from the previous stretch out of this one's
                // count.
                if (k > a) changes += (samples[k - 1] < 0) != (samples[k] < 0);
            }
            if (hz == 0) {
                EXPECT_EQ(zeros, b - a);
            } else {
                EXPECT_EQ(zeros, 0);
                // A square wave changes sign twice a period: 2500 Hz for 15 ms gives 75 changes,
                // 250 Hz gives 7.5. The margin of two covers a part of a period at either end.
                EXPECT_NEAR(changes, 2.0 * hz * static_cast<double>(to - from) / NANOS_PER_SECOND, 2);
            }
            if (i < SEQUENCE.size()) {
                from = SEQUENCE[i].at;
                hz = SEQUENCE[i].hz;
            }
        }
    }
}

TEST_F(PlayerTest, APlayerThatExitsAtOnceLeavesTheBell) {
    fake_player("paplay", "exit 0");
    server_socket("pulse/native");
    Pipe bell;
    std::unique_ptr<PlayerSpeaker> speaker = start(bell.fds[1]);
    ASSERT_NE(speaker, nullptr);
    // Waiting here makes sure that the player is gone before the first tone, so the outcome does
    // not depend on which process runs first. The two tones follow each other without silence, so
    // one bell is expected for both.
    wait_for_exit(speaker->player_process());
    test_time = 10 * ms;
    speaker->tone(10 * ms, 2500);
    speaker->tone(60 * ms, 1500);
    test_time = 110 * ms;
    speaker->tone(110 * ms, 0);
    speaker->finish(120 * ms);
    EXPECT_TRUE(speaker->fell_back());
    EXPECT_EQ(bell.drain(), "\a");
}

// Two seconds at once fill any pipe that nobody reads: with a tone, the bell takes over; with
// silence, what the player holds already is enough and the rest is left out.
TEST_F(PlayerTest, APlayerThatStopsReadingLosesSilenceAndLeavesTheBellForTones) {
    for (uint16_t hz : {uint16_t{2500}, uint16_t{0}}) {
        SCOPED_TRACE(hz);
        TearDown();
        SetUp();
        // sleep never reads its input, and exec makes it the started process itself, so stopping
        // the player leaves no sleeping child of a shell behind.
        fake_player("paplay", "exec sleep 60");
        server_socket("pulse/native");
        std::unique_ptr<PlayerSpeaker> speaker = start(-1, 100 * ms);
        ASSERT_NE(speaker, nullptr);
        speaker->tone(0, hz);
        speaker->finish(2 * NANOS_PER_SECOND);
        EXPECT_EQ(speaker->fell_back(), hz != 0);
        siginfo_t info{};
        // waitid succeeds for a child that is still running or not yet collected, WNOHANG only
        // keeping it from waiting. Failure therefore means that no such child is left: finish()
        // ended the player and collected it.
        EXPECT_NE(waitid(P_PID, static_cast<id_t>(speaker->player_process()), &info, WEXITED | WNOHANG), 0)
            << "the player was reaped";
    }
}

TEST_F(PlayerTest, TheTerminalsRestorationStopsThePlayer) {
    recording_player("paplay");
    server_socket("pulse/native");
    std::unique_ptr<PlayerSpeaker> speaker = start();
    ASSERT_NE(speaker, nullptr);
    terminal_restore();   // what a crash or a second stop signal runs, inside its handler
    siginfo_t info{};
    // The signal must be SIGTERM, not a normal exit at the end of input. WNOWAIT leaves the child
    // to be collected, and the finish() below must cope with a player that is already dead.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(speaker->player_process()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
    speaker->finish(0);
}

TEST_F(PlayerTest, NoPlayerGivesTheBell) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    if (open_pc_speaker(pipe_fds[0]) != nullptr) GTEST_SKIP() << "this machine's PC speaker comes first";
    // The fixture's directories are empty, so the search finds nothing and the automatic choice
    // must end at the bell. open_sound_player, which looks for players alone, returns null in the
    // same place.
    std::unique_ptr<Speaker> speaker = open_auto_speaker(pipe_fds[0], pipe_fds[1], search_);
    EXPECT_NE(dynamic_cast<BellSpeaker*>(speaker.get()), nullptr);
    EXPECT_EQ(open_sound_player(pipe_fds[1], search_), nullptr);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}
}  // namespace
