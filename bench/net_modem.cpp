// bench/net_modem.cpp — the network modem on loopback: the time from the dial to CONNECT over
// TCP and TLS, then a whole transmission of 50 records at 9600 8N1 in real time on the Linux
// machine through tls:// to a carrier's host in this process that answers 200 ms after each
// frame: the frame cycle against the least the line rate and that delay allow, CPU seconds per
// wall second of the program's side, and the heap allocations of the program's thread from the
// second frame to the last; the TLS records or TCP segments the host took in, a second and
// the bytes in each; a frame's socket writes, TLS records and wire bytes; its wakes against the
// floor (a byte's, the answer's and the ticks'); the socket reads that found nothing; the CPU
// of a frame against bare wakes as many; and how long after the program wrote each byte the
// host had it. Needs the openssl command for the host's certificate.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <linux/tcp.h>   // tcp_info with the data segments counted
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "run_files.h"
#include "driver/driver.h"
#include "platform/i8250.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/net/net_modem.h"
#include "platform/linux/files/posix_files.h"
#include "wake_cost.h"

// Heap allocations of the thread that counts them: the program's.
namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

// malloc and free behind new and delete, which GCC takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// The program thread's system calls on sockets, the OpenSSL module's included: this executable's
// definitions come first for every object loaded.
namespace {
thread_local bool counting_io = false;
struct SocketCalls { long writes = 0, reads = 0, empty_reads = 0, bytes_out = 0; };
SocketCalls socket_calls;

bool is_socket(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

template <typename Call>
Call real(const char* name) { return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name)); }

ssize_t counted_out(int fd, ssize_t n) {
    if (counting_io && is_socket(fd)) {
        ++socket_calls.writes;
        if (n > 0) socket_calls.bytes_out += n;
    }
    return n;
}

ssize_t counted_in(int fd, ssize_t n) {
    if (counting_io && is_socket(fd)) {
        ++socket_calls.reads;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++socket_calls.empty_reads;
    }
    return n;
}
}  // namespace

extern "C" ssize_t send(int fd, const void* bytes, size_t count, int flags) {
    static auto call = real<ssize_t (*)(int, const void*, size_t, int)>("send");
    return counted_out(fd, call(fd, bytes, count, flags));
}
extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    static auto call = real<ssize_t (*)(int, const void*, size_t)>("write");
    return counted_out(fd, call(fd, bytes, count));
}
extern "C" ssize_t recv(int fd, void* bytes, size_t count, int flags) {
    static auto call = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    return counted_in(fd, call(fd, bytes, count, flags));
}
extern "C" ssize_t read(int fd, void* bytes, size_t count) {
    static auto call = real<ssize_t (*)(int, void*, size_t)>("read");
    return counted_in(fd, call(fd, bytes, count));
}

namespace {
constexpr int RECORDS = 50;
constexpr int FRAME_BYTES = 112;
constexpr int DIALS = 20;
constexpr uint16_t DIVISOR_9600 = 12;
constexpr uint8_t FORMAT_8N1 = 0x03;
constexpr Nanos ANSWER_DELAY = 200 * NANOS_PER_MS;
constexpr uint8_t ACK = 6, EOT = 4, CR = 13;

Nanos now_ns() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * NANOS_PER_SECOND + ts.tv_nsec;
}

double cpu_of(clockid_t clock) {
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}


int listen_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// The carrier's host: takes calls one after another, answers frames 200 ms after their last
// byte, and notes when each frame began and ended.
struct Host {
    SSL_CTX* ctx = nullptr;
    int listener = -1, port = 0;
    int key_fd = -1;                 // gets a key when a call with frames ends
    std::vector<Nanos> frame_starts, frame_ends;
    std::vector<Nanos> byte_times;   // when each byte of the call reached the host
    std::atomic<bool> stop{false};
    long pieces = 0, bytes_in = 0;   // TLS records or TCP data segments, and the bytes they held
    long wire_bytes = 0;             // what the socket took in, TLS's headers and tags included

    static void count_record(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
        const unsigned char* header = static_cast<const unsigned char*>(buf);
        if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 1 && header[0] == SSL3_RT_APPLICATION_DATA)
            ++static_cast<Host*>(arg)->pieces;
    }

    void serve_one(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (ctx != nullptr) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(fd);
                return;
            }
        }
        bool started = false;
        int in_frame = 0;
        unsigned char chunk[512];
        for (;;) {
            int n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(read(fd, chunk, sizeof chunk));
            if (n <= 0) break;
            bytes_in += n;
            Nanos at = now_ns();
            byte_times.insert(byte_times.end(), static_cast<size_t>(n), at);
            for (int i = 0; i < n; ++i) {
                if (!started) {
                    started = chunk[i] == CR;
                    continue;
                }
                if (in_frame == 0 && chunk[i] == EOT) continue;
                if (in_frame++ == 0) frame_starts.push_back(at);
                if (in_frame < FRAME_BYTES) continue;
                in_frame = 0;
                frame_ends.push_back(at);
                struct timespec wait = {0, static_cast<long>(ANSWER_DELAY)};
                nanosleep(&wait, nullptr);
                if (ssl != nullptr)
                    SSL_write(ssl, &ACK, 1);
                else if (write(fd, &ACK, 1) != 1)
                    break;
            }
        }
        if (ssl != nullptr) SSL_free(ssl);
        struct tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
            if (ssl == nullptr) pieces += info.tcpi_data_segs_in;
            wire_bytes += static_cast<long>(info.tcpi_bytes_received);
        }
        close(fd);
        if (started && key_fd >= 0 && write(key_fd, "x", 1) != 1) std::perror("key");
    }

    void run() {
        while (!stop) {
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) serve_one(fd);
        }
    }
};

bool make_certificate() {
    return std::system("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                       "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1") == 0;
}

// Dials `url` again and again on a bare line; the median from the dial's CR to DCD, in ms.
double dial_median_ms(const std::string& url, const NetModemShared& shared) {
    ComTarget target;
    std::string error;
    parse_com_target(url, &target, &error);
    std::vector<double> times;
    for (int i = 0; i < DIALS; ++i) {
        std::unique_ptr<Line> line = open_net_modem(target, 0, shared);
        Nanos start = now_ns();
        auto at = [&] { return now_ns() - start; };
        line->settings(at(), LineSettings{DIVISOR_9600, FORMAT_8N1});
        line->control(at(), true, true);
        for (char c : std::string("ATDT1\r")) line->transmit(at(), static_cast<uint8_t>(c));
        Nanos dialled = at();
        while ((line->modem_status(at()) & MSR_DCD) == 0 && at() < 5 * NANOS_PER_SECOND) {
            struct pollfd p = {line->poll_descriptor(), POLLIN, 0};
            poll(&p, 1, 1);
        }
        times.push_back(static_cast<double>(at() - dialled) / NANOS_PER_MS);
        line->control(at(), false, false);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

long thread_wakes() {
    struct rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// What the program's thread did from the second frame to the hang-up.
struct Window {
    double cpu = 0;
    long wakes = 0;
    Nanos wall = 0;
    std::vector<Nanos> byte_times;   // when the program wrote each byte of the call to the line
};

// The program's heap use, wakes, CPU and socket calls, counted from the second frame on.
class CountingLine : public ForwardingLine {
public:
    CountingLine(std::unique_ptr<Line> inner, Window* window)
        : ForwardingLine(inner.get()), inner_(std::move(inner)), window_(window) {
        window_->byte_times.reserve(RECORDS * (FRAME_BYTES + 8) + 1024);
    }
    void control(Nanos at, bool dtr, bool rts) override {
        if (!dtr && counting) {   // the hang-up is not the frames' business
            counting = counting_io = false;
            window_->cpu += cpu_of(CLOCK_THREAD_CPUTIME_ID);
            window_->wakes += thread_wakes();
            window_->wall += now_ns();
        }
        inner_->control(at, dtr, rts);
    }
    void transmit(Nanos at, uint8_t byte) override {
        if (++sent_ == frames_begin_) {
            window_->cpu = -cpu_of(CLOCK_THREAD_CPUTIME_ID);
            window_->wakes = -thread_wakes();
            window_->wall = -now_ns();
            counting = counting_io = true;
        }
        if (frames_begin_ != 0) window_->byte_times.push_back(now_ns());
        inner_->transmit(at, byte);
    }
    uint8_t modem_status(Nanos at) override {
        uint8_t msr = inner_->modem_status(at);
        if ((msr & MSR_DCD) != 0 && frames_begin_ == 0) frames_begin_ = sent_ + 1 + FRAME_BYTES + 1;   // after the CR and frame 1
        return msr;
    }

private:
    std::unique_ptr<Line> inner_;
    Window* window_;
    long sent_ = 0, frames_begin_ = 0;
};

// A whole run through `scheme`:// to `host`, on a Linux machine of its own; false when it did
// not end with every frame at the host.
// A bare wake-up's CPU a character time apart and a tick apart, measured before the hosts'
// threads start: the floor of a run is its wake-ups at those costs (bench/wake_cost.h).
struct WakeCost { double at_byte = 0, at_tick = 0; };
WakeCost wake_cost;

WakeCost measure_wake_cost() {
    WakeCost cost;
    cost.at_byte = bench::bare_wake_cpu(character_time(LineSettings{DIVISOR_9600, FORMAT_8N1}), 2000);
    cost.at_tick = bench::bare_wake_cpu(PIT_PULSES_PER_TICK * NANOS_PER_SECOND / PIT_HZ, 40);
    return cost;
}

// A frame's cost from the second frame to the hang-up, against the least any program that waits
// for each byte and each tick would have; and how long after the program wrote a byte the host
// had it (the last bytes of both sides are the same bytes).
void print_frame_costs(const Host& host, const Window& window) {
    const double frames = RECORDS - 1, all_frames = RECORDS;
    const double cycle = static_cast<double>(window.wall) / frames;
    const double ticks = cycle * PIT_HZ / (static_cast<double>(PIT_PULSES_PER_TICK) * NANOS_PER_SECOND);
    const double floor_wakes = FRAME_BYTES + 1 + ticks;   // each byte out, the answer in, the ticks
    // The machine is shared: bare wakes are measured again right after the frames, and the
    // mean of both measurements is the figure beside which the frame's CPU is read.
    const WakeCost before = wake_cost, after = measure_wake_cost();
    const double bare_cpu = (FRAME_BYTES + 1) * (before.at_byte + after.at_byte) / 2 +
                            ticks * (before.at_tick + after.at_tick) / 2;
    const double cpu = window.cpu / frames;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("  a frame: %.1f socket writes, %.1f %s, %.0f wire bytes for %.0f of data\n",
                static_cast<double>(socket_calls.writes) / frames, static_cast<double>(host.pieces) / all_frames,
                host.ctx != nullptr ? "TLS records" : "TCP segments", static_cast<double>(host.wire_bytes) / all_frames,
                static_cast<double>(host.bytes_in) / all_frames);
    std::printf("  a frame: %.1f wakes against a floor of %.1f (%d bytes, the answer, %.1f ticks)\n",
                static_cast<double>(window.wakes) / frames, floor_wakes, FRAME_BYTES, ticks);
    std::printf("  a frame: %.1f socket reads, %.2f of them found nothing (EAGAIN)\n",
                static_cast<double>(socket_calls.reads) / frames, static_cast<double>(socket_calls.empty_reads) / frames);
    std::printf("  a frame: %.3f ms CPU against %.3f ms for bare wakes as many: %.2fx (load average %.1f)\n",
                cpu * 1e3, bare_cpu * 1e3, cpu / bare_cpu, load[0]);
    const std::vector<Nanos>& wrote = window.byte_times;
    const std::vector<Nanos>& had = host.byte_times;
    const size_t pairs = std::min(wrote.size(), had.size());
    std::vector<double> late;
    for (size_t j = 1; j <= pairs; ++j) late.push_back(static_cast<double>(had[had.size() - j] - wrote[wrote.size() - j]) / NANOS_PER_MS);
    if (late.empty()) return;
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double l : late) sum += l;
    std::printf("  from the program's write to the host, %zu bytes: mean %.2f ms, median %.2f, p99 %.2f, most %.2f\n",
                late.size(), sum / static_cast<double>(late.size()), late[late.size() / 2], late[late.size() * 99 / 100],
                late.back());
}

bool transfer(Host* host, const char* scheme, const NetModemShared& shared) {
    host->frame_starts.clear();
    host->frame_ends.clear();
    host->pieces = host->bytes_in = host->wire_bytes = 0;
    host->byte_times.clear();
    socket_calls = SocketCalls{};
    Window window;
    int keys[2];
    if (pipe(keys) != 0) return false;
    host->key_fd = keys[1];
    PosixFiles files;
    LinuxDevices devices;
    devices.files = &files;
    devices.key_fd = keys[0];
    auto machine = std::make_unique<LinuxMachine>(false, devices);
    ComTarget target;
    std::string error;
    parse_com_target(std::string(scheme) + "://127.0.0.1:" + std::to_string(host->port), &target, &error);
    machine->attach_com(0, std::make_unique<CountingLine>(open_net_modem(target, 1, shared), &window));
    machine_install(machine.get());

    std::printf("real-time transfer of %d records at 9600 8N1 over %s:// to a host answering after %lld ms\n",
                RECORDS, scheme, static_cast<long long>(ANSWER_DELAY / NANOS_PER_MS));
    allocations = 0;
    // The program runs in this thread alone; the host's thread is not its cost.
    double cpu_before = cpu_of(CLOCK_THREAD_CPUTIME_ID);
    long wakes_before = thread_wakes();
    auto wall_before = std::chrono::steady_clock::now();
    int status = run_transmission();
    counting = false;
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    double cpu = cpu_of(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
    double wakes = static_cast<double>(thread_wakes() - wakes_before) / wall.count();
    machine_install(nullptr);
    machine.reset();
    host->key_fd = -1;
    close(keys[0]);
    close(keys[1]);

    const std::vector<Nanos>& starts = host->frame_starts;
    Nanos char_time = character_time(LineSettings{DIVISOR_9600, FORMAT_8N1});
    double least = static_cast<double>(FRAME_BYTES * char_time + ANSWER_DELAY) / NANOS_PER_MS;
    std::printf("  exit status %d, %zu frames at the host\n", status, starts.size());
    // Each byte of a frame is a wake a character time after the last; the others are longer.
    double byte_wakes = static_cast<double>(starts.size() * FRAME_BYTES) / wall.count();
    double floor = byte_wakes * wake_cost.at_byte + std::max(0.0, wakes - byte_wakes) * wake_cost.at_tick;
    std::printf("  whole run     %7.2f s wall  %8.4f s CPU  %8.5f CPU s per wall s (%.3f%%), %.1f wake-ups/s, floor %.3f%%: %.2fx\n",
                wall.count(), cpu, cpu / wall.count(), 100 * cpu / wall.count(), wakes, 100 * floor,
                cpu / wall.count() / floor);
    if (starts.size() >= 2) {
        double mean = static_cast<double>(starts.back() - starts.front()) / static_cast<double>(starts.size() - 1) / NANOS_PER_MS;
        std::printf("  mean per frame %7.1f ms, frame start to frame start at the host\n", mean);
        std::printf("  least          %7.1f ms: 112 bytes (%.1f ms) + the host's %lld ms answer delay\n", least,
                    static_cast<double>(FRAME_BYTES * char_time) / NANOS_PER_MS,
                    static_cast<long long>(ANSWER_DELAY / NANOS_PER_MS));
        std::printf("  overhead       %7.1f ms a frame over the least (%.2f%%)\n", mean - least, 100 * (mean - least) / least);
    }
    if (!starts.empty() && !host->frame_ends.empty()) {
        double sending = static_cast<double>(host->frame_ends.back() - starts.front()) / NANOS_PER_SECOND;
        std::printf("  at the host: %ld %s for %ld bytes: %.1f a frame, %.1f a second of the transfer, %.1f bytes each\n",
                    host->pieces, host->ctx != nullptr ? "TLS records" : "TCP data segments", host->bytes_in,
                    static_cast<double>(host->pieces) / static_cast<double>(starts.size()),
                    static_cast<double>(host->pieces) / sending,
                    host->pieces > 0 ? static_cast<double>(host->bytes_in) / static_cast<double>(host->pieces) : 0.0);
    }
    std::printf("  heap allocations in the program's thread from frame 2 to the hang-up: %ld\n", allocations.load());
    print_frame_costs(*host, window);
    return status == 1 && starts.size() == RECORDS;
}
}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer that goes away is the line's to report
    char dir[] = "/tmp/zantcomm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::perror("bench directory");
        return 1;
    }
    bench_write_run_files(RECORDS);
    if (!make_certificate()) {
        std::printf("net_modem: no openssl command to make the host's certificate; skipped\n");
        return 0;
    }
    NetModemOptions options;
    options.tls.ca_file = "cert.pem";
    NetModemShared shared;
    std::string error;
    int status_code = 0;
    if (!net_modem_prepare(options, false, true, &shared, &error, &status_code)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    wake_cost = measure_wake_cost();
    Host tcp_host, tls_host;
    tcp_host.listener = listen_loopback(&tcp_host.port);
    tls_host.listener = listen_loopback(&tls_host.port);
    tls_host.ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(tls_host.ctx, "cert.pem", SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(tls_host.ctx, "key.pem", SSL_FILETYPE_PEM);
    SSL_CTX_set_msg_callback(tls_host.ctx, Host::count_record);
    SSL_CTX_set_msg_callback_arg(tls_host.ctx, &tls_host);
    std::thread tcp_thread([&] { tcp_host.run(); });
    std::thread tls_thread([&] { tls_host.run(); });

    std::printf("network modem on loopback\n");
    std::printf("  dial to CONNECT, median of %d: tcp:// %.2f ms, tls:// %.2f ms (TLS 1.3 handshake)\n", DIALS,
                dial_median_ms("tcp://127.0.0.1:" + std::to_string(tcp_host.port), shared),
                dial_median_ms("tls://127.0.0.1:" + std::to_string(tls_host.port), shared));
    tls_host.frame_starts.clear();
    tls_host.frame_ends.clear();

    bool tls_ok = transfer(&tls_host, "tls", shared);
    bool tcp_ok = transfer(&tcp_host, "tcp", shared);
    tcp_host.stop = tls_host.stop = true;
    tcp_thread.join();
    tls_thread.join();
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT", "cert.pem", "key.pem"}) unlink(name);
    if (chdir("/") == 0) rmdir(dir);
    return tls_ok && tcp_ok ? 0 : 1;
}
