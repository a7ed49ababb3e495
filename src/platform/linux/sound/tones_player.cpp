// src/platform/linux/sound/tones_player.cpp — a player program on a pipe, and the thread that feeds it.
#include "platform/linux/sound/tones_player.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/linux/terminal/terminal.h"

namespace {
// A level that reads alike in either byte order (0x2020), so that a player taking the AU stream
// for raw samples still plays the right square wave.
constexpr int16_t AMPLITUDE = 0x2020;
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr Nanos REAP_GRACE = 250 * NANOS_PER_MS;   // the player plays out what it holds
constexpr Nanos REAP_POLL = 5 * NANOS_PER_MS;
constexpr Nanos FEED_PERIOD = PlayerSpeaker::BLOCK_SAMPLES * NANOS_PER_SECOND / TONE_SAMPLE_RATE;

#define RATE_TEXT "44100"
static_assert(TONE_SAMPLE_RATE == 44100, "the players' arguments name the rate");

// pw-play reads raw samples from "-" in some versions and needs --raw in others, which the
// older ones refuse; an AU stream, big-endian by its definition, is what both take.
const char* const PW_PLAY_ARGS[] = {"pw-play", "--rate=" RATE_TEXT, "--channels=1", "--format=s16",
                                    "--latency=20ms", "-", nullptr};
const char* const PAPLAY_ARGS[] = {"paplay", "--raw", "--format=s16le", "--rate=" RATE_TEXT,
                                   "--channels=1", "--latency-msec=20", nullptr};
const char* const APLAY_ARGS[] = {"aplay", "-q", "-t", "raw", "-f", "S16_LE", "-r", RATE_TEXT,
                                  "-c", "1", "--buffer-time=50000", "-", nullptr};

bool is_socket(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool pipewire_there(const PlayerSearch& search) {
    return !search.runtime_dir.empty() && is_socket(search.runtime_dir + "/pipewire-0");
}

bool pulse_there(const PlayerSearch& search) {
    return !search.runtime_dir.empty() && is_socket(search.runtime_dir + "/pulse/native");
}

// A playback device counts only when this process may read and write it; one such node is enough.
bool alsa_there(const PlayerSearch& search) {
    std::string pattern = search.snd_dir + "/pcmC*D*p";
    glob_t found{};
    bool usable = false;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc && !usable; ++i) usable = ::access(found.gl_pathv[i], R_OK | W_OK) == 0;
    ::globfree(&found);
    return usable;
}

struct PlayerKind {
    const char* const* argv;
    StreamHeader header;
    bool (*there)(const PlayerSearch&);
};
// In order of preference: find_sound_player() takes the first row whose `there` test and PATH
// search both succeed. The header must agree with the row's arguments, since write_samples() picks
// the byte order by it.
const PlayerKind PLAYERS[] = {
    {PW_PLAY_ARGS, StreamHeader::au, pipewire_there},
    {PAPLAY_ARGS, StreamHeader::none, pulse_there},
    {APLAY_ARGS, StreamHeader::none, alsa_there},
};

// Only absolute directories: a player is never taken from wherever the program was started.
bool on_path(const std::string& path, const char* name, std::string* program) {
    size_t from = 0;
    while (from <= path.size()) {
        size_t to = path.find(':', from);
        if (to == std::string::npos) to = path.size();
        std::string dir = path.substr(from, to - from);
        from = to + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            *program = candidate;
            return true;
        }
    }
    return false;
}

Nanos monotonic_now() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * NANOS_PER_SECOND + ts.tv_nsec;
}

void sleep_for(Nanos ns) {
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NANOS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(ns % NANOS_PER_SECOND);
    // An interrupted nanosleep leaves the remaining time in its second argument, so the loop
    // sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// The player must not outlive the process, even when a crash or a second signal ends it.
volatile sig_atomic_t player_pid = 0;

// Runs while the terminal is being restored, which may be inside a signal handler, so it does no
// more than one kill(). The test matters: a pid of 0 would send SIGTERM to the whole process
// group.
void stop_player_now() {
    if (player_pid > 0) ::kill(static_cast<pid_t>(player_pid), SIGTERM);
}

void put_be32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

constexpr size_t AU_HEADER_BYTES = 24;
constexpr uint32_t AU_MAGIC = 0x2E736E64;   // ".snd"
constexpr uint32_t AU_LENGTH_UNKNOWN = 0xFFFFFFFF;
constexpr uint32_t AU_LINEAR_16 = 3;
constexpr uint32_t AU_MONO = 1;

// Six 32-bit words, big-endian whatever the machine: the rate 44100 goes out as 00 00 AC 44. They
// must precede the first sample, and a short write counts as failure.
bool write_au_header(int fd) {
    uint8_t au[AU_HEADER_BYTES];
    put_be32(au, AU_MAGIC);
    put_be32(au + 4, AU_HEADER_BYTES);
    put_be32(au + 8, AU_LENGTH_UNKNOWN);
    put_be32(au + 12, AU_LINEAR_16);
    put_be32(au + 16, TONE_SAMPLE_RATE);
    put_be32(au + 20, AU_MONO);
    return ::write(fd, au, sizeof au) == static_cast<ssize_t>(sizeof au);
}

// Gives -1 when /dev/null cannot be opened or the fork fails. A failed exec is not seen here: the
// child exits with 127, and player_gone() or a failed write finds it out later.
pid_t spawn(const SoundPlayer& player, int input) {
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(input, STDIN_FILENO);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives exec; without this a SIGTERM blocked in the parent would stay
        // blocked in the player.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(player.program.c_str(), const_cast<char* const*>(player.argv));
        ::_exit(127);
    }
    ::close(quiet);
    return pid;
}
}  // namespace

// Tone changes from the program's thread to the feeder: one writer, one reader, never a lock.
struct PlayerSpeaker::Ring {
    // head and tail run on without being reduced, and 256 divides 2^32, so both the index and the
    // difference stay right when they wrap: head 2 with tail 4294967294 means 4 steps held.
    static constexpr uint32_t SIZE = 256;
    ToneStep steps[SIZE];
    std::atomic<uint32_t> head{0};        // written by the program's thread
    std::atomic<uint32_t> tail{0};        // written by the feeder
    std::atomic<uint16_t> latest_hz{0};   // what sounds now, should steps have been dropped
    std::atomic<bool> overflowed{false};

    bool push(const ToneStep& step) {
        uint32_t h = head.load(std::memory_order_relaxed);
        if (h - tail.load(std::memory_order_acquire) == SIZE) return false;
        steps[h % SIZE] = step;
        // Release, after the slot is filled: the feeder's acquire of head in peek() then sees the
        // whole step.
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    bool peek(ToneStep* step) const {
        uint32_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire)) return false;
        *step = steps[t % SIZE];
        return true;
    }
    void pop() { tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

PlayerSearch PlayerSearch::from_environment() {
    PlayerSearch search;
    const char* path = std::getenv("PATH");
    search.path = path != nullptr ? path : DEFAULT_PATH;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') search.runtime_dir = runtime;
    return search;
}

bool find_sound_player(const PlayerSearch& search, SoundPlayer* player) {
    for (const PlayerKind& kind : PLAYERS) {
        std::string program;
        if (!kind.there(search) || !on_path(search.path, kind.argv[0], &program)) continue;
        *player = SoundPlayer{program, kind.argv, kind.header};
        return true;
    }
    return false;
}

std::unique_ptr<PlayerSpeaker> PlayerSpeaker::start(const SoundPlayer& player, int bell_fd, const PlayerPacing& pacing) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // The write end is close-on-exec, or the player would hold it too and never see the end of its
    // input. Closing our read end makes write() fail once the player is dead.
    pid_t pid = spawn(player, fds[0]);
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return nullptr;
    }
    // The program must never wait on the player: a full pipe is a player that stopped reading.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    player_pid = pid;
    terminal_on_restore(stop_player_now);
    std::unique_ptr<PlayerSpeaker> speaker(new PlayerSpeaker(pid, fds[1], player.header, bell_fd, pacing));
    // Signals stay with the program's thread, and a vanished player is EPIPE here, not SIGPIPE;
    // faults still end the process through the terminal's handlers.
    sigset_t blocked, old;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    speaker->feeder_ = std::thread([s = speaker.get()] { s->feed(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return speaker;
}

PlayerSpeaker::PlayerSpeaker(pid_t pid, int fd, StreamHeader header, int bell_fd, const PlayerPacing& pacing)
    : pid_(pid), fd_(fd), header_(header), bell_(bell_fd),
      clock_(pacing.clock != nullptr ? pacing.clock : monotonic_now), most_held_(pacing.most_held),
      ring_(std::make_unique<Ring>()), stream_start_(clock_()) {}

// offset_ is taken off because finish() adds it again; after an explicit finish() this does
// nothing.
PlayerSpeaker::~PlayerSpeaker() { finish(clock_() - offset_); }

void PlayerSpeaker::tone(Nanos at, uint16_t hz) {
    if (finished_) return;
    if (!failed_.load() && player_gone()) fail();
    if (failed_.load()) {
        bell_.tone(at, hz);
        return;
    }
    if (!offset_known_) {
        // The first tone ties the two times together: at 2 s of machine time with the clock at 10
        // s the offset is 8 s, and a change at 2.5 s is then stamped 10.5 s.
        offset_ = clock_() - at;
        offset_known_ = true;
    }
    // latest_hz is stored before the flag is raised, so that a feeder that sees the flag also sees
    // this frequency or a newer one.
    ring_->latest_hz.store(hz, std::memory_order_relaxed);
    if (!ring_->push(ToneStep{at + offset_, hz})) ring_->overflowed.store(true);
}

void PlayerSpeaker::finish(Nanos at) {
    if (finished_) return;
    finished_ = true;
    // The order counts: finish_at_ before stopping_, as the feeder reads it once it sees the flag;
    // the join before reap(), which closes the descriptor the feeder writes to.
    finish_at_.store(offset_known_ ? at + offset_ : clock_());
    stopping_.store(true);
    if (feeder_.joinable()) feeder_.join();
    reap();
}

void PlayerSpeaker::feed() {
    if (header_ == StreamHeader::au && !write_au_header(fd_)) return fail();
    while (!stopping_.load() && !failed_.load()) {
        if (!render_until(clock_() - RENDER_LAG)) return fail();
        sleep_for(FEED_PERIOD);
    }
    // No lag here: finish() runs on the thread that pushes, so no change can still be on its way.
    if (!failed_.load() && !render_until(finish_at_.load())) fail();
}

// Every change stamped before `until` is in the ring by now (the lag covers the hand-over), so
// each sample up to it gets the frequency of its own time.
bool PlayerSpeaker::render_until(Nanos until) {
    Nanos since = std::max<Nanos>(until - stream_start_, 0);
    // Seconds and remainder are scaled apart, since nanoseconds times 44100 would overflow 64 bits
    // after some 58 hours. For 1.5 s: 44100 + 22050 = 66150 samples. Counting from the stream's
    // start keeps rounding from adding up.
    int64_t target = since / NANOS_PER_SECOND * TONE_SAMPLE_RATE + since % NANOS_PER_SECOND * TONE_SAMPLE_RATE / NANOS_PER_SECOND;
    int16_t block[BLOCK_SAMPLES];
    while (written_ < target) {
        // After a loss the queued steps no longer tell the whole story, so they are thrown away
        // and the wave goes straight to the newest frequency.
        if (ring_->overflowed.exchange(false)) {
            ToneStep dropped;
            while (ring_->peek(&dropped)) ring_->pop();
            hz_ = ring_->latest_hz.load(std::memory_order_relaxed);
        }
        int count = static_cast<int>(std::min<int64_t>(BLOCK_SAMPLES, target - written_));
        bool silent = true;
        for (int i = 0; i < count; ++i) {
            int64_t index = written_ + i;
            // The same sum backwards: sample 66150 lies 1.5 s after the start. A later step stays
            // in the ring for a later sample; of several that are due, the last one wins.
            Nanos sample_time = stream_start_ + index / TONE_SAMPLE_RATE * NANOS_PER_SECOND +
                                index % TONE_SAMPLE_RATE * NANOS_PER_SECOND / TONE_SAMPLE_RATE;
            ToneStep step;
            while (ring_->peek(&step) && step.at <= sample_time) {
                hz_ = step.hz;
                ring_->pop();
            }
            block[i] = square_sample(&phase_, hz_, TONE_SAMPLE_RATE, AMPLITUDE);
            silent = silent && block[i] == 0;
        }
        // Only a block without any tone may be left out. written_ grows all the same, so that the
        // samples after a skipped block keep their times.
        if (!(silent && player_holds_enough()) && !write_samples(block, count)) return false;
        written_ += count;
    }
    return true;
}

bool PlayerSpeaker::write_samples(const int16_t* samples, int count) {
    uint8_t bytes[2 * BLOCK_SAMPLES];
    bool big_endian = header_ == StreamHeader::au;
    // A sample of -0x2020 is 0xDFE0: DF E0 in an AU stream, E0 DF in a raw one.
    for (int i = 0; i < count; ++i) {
        uint16_t v = static_cast<uint16_t>(samples[i]);
        bytes[2 * i + (big_endian ? 1 : 0)] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + (big_endian ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    }
    size_t left = 2 * static_cast<size_t>(count);
    const uint8_t* from = bytes;
    while (left > 0) {
        ssize_t n = ::write(fd_, from, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;   // EPIPE: the player died; EAGAIN: it stopped reading
        from += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool PlayerSpeaker::player_holds_enough() const {
    int held = 0;
    if (::ioctl(fd_, FIONREAD, &held) != 0) return false;
    // Two bytes a sample: 8820 unread bytes are 4410 samples, exactly the default 100 ms and not
    // yet too many; 8822 are. Only the pipe is counted, not what the player has already read.
    return static_cast<int64_t>(held) / 2 * NANOS_PER_SECOND / TONE_SAMPLE_RATE > most_held_;
}

// Called from either thread. The pid is still ours to signal, since only reap() collects the child
// and it runs after the feeder has been joined.
void PlayerSpeaker::fail() {
    failed_.store(true);
    ::kill(pid_, SIGTERM);
}

// Looks without reaping, and never waits: the feeder would learn it only at its next write.
bool PlayerSpeaker::player_gone() const {
    siginfo_t info{};
    // With WNOHANG waitid() also returns 0 while the player is still running; si_pid then stays 0,
    // hence the comparison.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Closing the pipe ends the player's input, so that it can play the rest and leave. It gets 250
// ms, then SIGTERM and another 250 ms, then SIGKILL and a wait without limit.
void PlayerSpeaker::reap() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int status = 0;
    auto gone_within = [&](Nanos grace) {
        for (Nanos waited = 0; waited < grace; waited += REAP_POLL) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return true;
            sleep_for(REAP_POLL);
        }
        return false;
    };
    if (!gone_within(REAP_GRACE)) {
        ::kill(pid_, SIGTERM);
        if (!gone_within(REAP_GRACE)) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    // The number may go to another process once the player is reaped, and stop_player_now() must
    // not signal that one.
    if (player_pid == pid_) player_pid = 0;
}

std::unique_ptr<Speaker> open_sound_player(int bell_fd, const PlayerSearch& search) {
    SoundPlayer player;
    if (!find_sound_player(search, &player)) return nullptr;
    return PlayerSpeaker::start(player, bell_fd);
}

// Never nullptr, as the bell needs neither a device nor a player. The PC speaker is sought through
// terminal_fd, while the bell, also as the player's fallback, rings on bell_fd.
std::unique_ptr<Speaker> open_auto_speaker(int terminal_fd, int bell_fd, const PlayerSearch& search) {
    std::unique_ptr<Speaker> speaker = open_pc_speaker(terminal_fd);
    if (speaker == nullptr) speaker = open_sound_player(bell_fd, search);
    if (speaker == nullptr) speaker = std::make_unique<BellSpeaker>(bell_fd);
    return speaker;
}
