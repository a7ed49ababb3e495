// bench/host_load.cpp — the receiver under load: the real zantcomm-host on loopback and simulated
// callers written for this bench, each paced as a 9600-baud line (8N1: 960 bytes a second) and
// sending its next frame as soon as its ACK came, as the program does. The callers send in the
// shapes callers really use: 16 bytes at a time (over TCP and TLS), the network modem's 10 ms
// batches (about 10 bytes a TLS record), and one byte a TCP segment or a TLS record. The callers
// come from 2,600 loopback addresses (127.2.x.y), as many practices would. For each store
// (SQLite, and PostgreSQL on a scratch server) and each number of calls it prints frames stored
// per second against the wire's pace, the ACK latency beyond the answer delay (median, 99th
// percentile), the receiver's CPU by thread, its memory, the bytes it wrote to disk, the commit
// thread's read and write calls (pread and pwrite on SQLite) and the commits (each one sync) for
// each claim, with the machine's load average beside them; then the same beside a hostile mix:
// 2,000 slowloris sockets (a byte every 29 s), 2,000 handshakes that never finish, and 700 whole
// TLS handshakes a second. Where the callers' own send lag p99 passes 5 ms the bench, not the
// receiver, was late: the line says so and its figures do not count.
//
//   bench_host_load [SECONDS_PER_RUN] [PATH_TO_ZANTCOMM_HOST] [LEVELS] [SHAPES] [quiet|hostile|both] [STORES]
//   e.g. bench_host_load 10 build/src/host/zantcomm-host 1000,10000 tcp-16,tls-16,tls-10 both sqlite,postgres
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_bench.h"
#include "frame/frame.h"
#include "host/store/store.h"

namespace {
using namespace host_bench;
constexpr int SLOWLORIS = 2000, STALLED = 2000, HANDSHAKES_PER_SECOND = 700;
constexpr double SLOWLORIS_EVERY = 29.0;
constexpr size_t LAG_BUCKETS = 10001;   // tenths of a millisecond, the last one for a second or more
constexpr int CALLER_ADDRESSES = 2600;
constexpr double CLIENT_LAG_LIMIT_MS = 5.0;   // beyond it the figures are the bench's, not the receiver's

enum class Shape { chunk16_tcp, chunk16_tls, batch10_tls, byte_tcp, byte_tls };
struct ShapeInfo {
    Shape shape;
    const char* name;
    bool tls;
    size_t bytes_at_once;
};
const ShapeInfo SHAPES[] = {{Shape::chunk16_tcp, "tcp-16", false, 16}, {Shape::chunk16_tls, "tls-16", true, 16},
                            {Shape::batch10_tls, "tls-10", true, 10},    {Shape::byte_tcp, "tcp-byte", false, 1},
                            {Shape::byte_tls, "tls-byte", true, 1}};

uint32_t caller_address(int i) {
    int a = i % CALLER_ADDRESSES;
    return (127u << 24) | (2u << 16) | static_cast<uint32_t>(a / 250) << 8 | static_cast<uint32_t>(1 + a % 250);
}

std::string frame_of(int caller, int line) { return host_bench::frame_of("LOAD", caller, line); }

// The wire's pace: a frame's bytes, then the answer delay, then the next frame.
double wire_pace(int calls) { return calls / (FRAME_BYTES / BYTES_PER_SECOND + ANSWER_DELAY_MS / 1000.0); }


// utime + stime from a /proc stat line, in seconds.
double cpu_in_stat(const std::string& text) {
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_of(pid_t pid) { return cpu_in_stat(read_text("/proc/" + std::to_string(pid) + "/stat")); }

// Each thread's CPU seconds, by its name (the receiver names its loops and its commit thread).
std::map<std::string, double> cpu_by_thread(pid_t pid) {
    std::map<std::string, double> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = dir + "/" + e->d_name;
        std::string name = read_text(task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out[name + " (" + e->d_name + ")"] = cpu_in_stat(read_text(task + "/stat"));
    }
    closedir(d);
    return out;
}

long status_kb(pid_t pid, const char* key) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string name;
    long value = 0;
    while (status >> name) {
        if (name == key) {
            status >> value;
            return value;
        }
        std::getline(status, name);
    }
    return 0;
}

long long io_value(const std::string& io_file, const char* key) {
    std::istringstream io(read_text(io_file));
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == key) return value;
    return 0;
}

long long io_write_bytes(pid_t pid) { return io_value("/proc/" + std::to_string(pid) + "/io", "write_bytes:"); }

// The read and write calls of the receiver's thread of that name (its /proc io file).
struct ThreadCalls {
    long long reads = 0, writes = 0;
};
ThreadCalls calls_of_thread(pid_t pid, const char* thread) {
    ThreadCalls out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string task = dir + "/" + e->d_name;
        if (e->d_name[0] == '.' || read_text(task + "/comm") != std::string(thread) + "\n") continue;
        out.reads += io_value(task + "/io", "syscr:");
        out.writes += io_value(task + "/io", "syscw:");
    }
    closedir(d);
    return out;
}

// Commits so far, from the receiver's metrics: each is one sync of the store's log.
long long commits_of(int metrics_port) {
    int fd = metrics_port > 0 ? connect_to(metrics_port, INADDR_LOOPBACK, true) : -1;
    if (fd < 0) return -1;
    const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
    std::string text;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const char key[] = "\nzantcomm_host_commit_seconds_count ";
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + sizeof key - 1);
}

std::string load_average() {
    std::string text = read_text("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

// The bench holds 10,000 callers and 4,000 strangers: the soft limit of descriptors is far too low.



struct Caller {
    int fd = -1;
    SSL* ssl = nullptr;
    int number = 0;
    int line = 0;
    std::string frame;
    size_t sent = 0;
    double frame_start = 0;   // when its first byte is due, seconds from the run's start
    double last_byte = 0;     // when its last byte went
    bool waiting = false;
};

ssize_t put_bytes(Caller& c, const char* bytes, size_t n) {
    if (!c.ssl) return send(c.fd, bytes, n, MSG_NOSIGNAL);
    size_t put = 0;
    return SSL_write_ex(c.ssl, bytes, n, &put) == 1 ? static_cast<ssize_t>(put) : -1;
}

ssize_t get_bytes(Caller& c, uint8_t* into, size_t n) {
    if (!c.ssl) return recv(c.fd, into, n, 0);
    size_t got = 0;
    return SSL_read_ex(c.ssl, into, n, &got) == 1 ? static_cast<ssize_t>(got) : -1;
}

// The handshake done blocking, before the measurement; the call itself runs non-blocking.
bool start_tls(Caller& c, SSL_CTX* tls) {
    c.ssl = SSL_new(tls);
    SSL_set_fd(c.ssl, c.fd);
    int flags = fcntl(c.fd, F_GETFL);
    fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    bool ok = SSL_connect(c.ssl) == 1;
    fcntl(c.fd, F_SETFL, flags);
    return ok;
}

// A share of the callers, driven by one thread of the bench: every millisecond each caller sends
// what its line has shifted out since, in its shape.
struct Group {
    std::vector<Caller> callers;
    int epoll_fd = -1;
    std::vector<double> latencies;
    std::vector<long> lags = std::vector<long>(LAG_BUCKETS, 0);   // how late the bench sent its callers' bytes
    long naks = 0, others = 0;
};

void note_lag(std::vector<long>& lags, double ms) {
    lags[std::min(LAG_BUCKETS - 1, static_cast<size_t>(std::max(0.0, ms * 10)))]++;
}

double lag_percentile(const std::vector<long>& lags, double p) {
    long total = 0;
    for (long n : lags) total += n;
    long seen = 0;
    for (size_t i = 0; i < lags.size(); ++i)
        if ((seen += lags[i]) > static_cast<long>(p * static_cast<double>(total))) return static_cast<double>(i) / 10;
    return 0;
}

void send_due(Caller& c, double now, size_t at_once, std::vector<long>& lags) {
    size_t due = std::min(c.frame.size(), static_cast<size_t>((now - c.frame_start) * BYTES_PER_SECOND) + 1);
    if (due <= c.sent) return;
    // Sent at once when they add up to a chunk, or the frame's end: as a buffered line would.
    if (due - c.sent < at_once && due < c.frame.size()) return;
    double owed_since = c.frame_start + static_cast<double>(c.sent + std::min(at_once, due - c.sent) - 1) / BYTES_PER_SECOND;
    note_lag(lags, (now - owed_since) * 1000);
    while (c.sent < due) {
        size_t n = std::min(at_once, due - c.sent);
        ssize_t put = put_bytes(c, c.frame.data() + c.sent, n);
        if (put <= 0) return;
        c.sent += static_cast<size_t>(put);
    }
    if (c.sent == c.frame.size()) {
        c.last_byte = now;
        c.waiting = true;
    }
}

// Latencies are kept from `measured` on, once the callers are in step.
void drive(Group& g, const ShapeInfo& shape, Clock::time_point start, double measured, double until) {
    std::vector<epoll_event> events(512);
    while (seconds_since(start) < until) {
        double now = seconds_since(start);
        for (Caller& c : g.callers)
            if (!c.waiting && c.fd >= 0 && now >= c.frame_start) send_due(c, now, shape.bytes_at_once, g.lags);
        int n = epoll_wait(g.epoll_fd, events.data(), static_cast<int>(events.size()), 1);
        now = seconds_since(start);
        for (int i = 0; i < n; ++i) {
            Caller& c = g.callers[events[static_cast<size_t>(i)].data.u32];
            uint8_t answer[16];
            ssize_t got = get_bytes(c, answer, sizeof answer);
            if (got <= 0 || !c.waiting) continue;
            double latency = (now - c.last_byte) * 1000 - ANSWER_DELAY_MS;
            c.waiting = false;
            if (answer[0] == 6) {
                if (now >= measured) g.latencies.push_back(latency);
                ++c.line;
            } else if (answer[0] == 21) {
                ++g.naks;
            } else {
                ++g.others;
            }
            c.frame = frame_of(c.number, c.line);
            c.sent = 0;
            c.frame_start = now;
        }
    }
}

// The strangers, on threads of their own, kept up (a socket the receiver closed is opened again)
// for as long as `running`.
struct Hostile {
    int tcp_port = 0, tls_port = 0;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> running{true};
    std::atomic<long> reconnects{0}, handshakes{0};
    std::vector<std::thread> threads;

    static uint32_t stranger_address(int i) { return (127u << 24) | (1u << 16) | static_cast<uint32_t>(1 + i % 250); }

    // Sockets that send `first` and then `again` every `every` seconds (never when empty).
    void hold(int count, int port, std::string first, std::string again, double every) {
        threads.emplace_back([=] {
            std::vector<int> fds(static_cast<size_t>(count), -1);
            int ep = epoll_create1(EPOLL_CLOEXEC);
            auto open_one = [&](size_t i) {
                fds[i] = connect_to(port, stranger_address(static_cast<int>(i)));
                if (fds[i] < 0) return;
                send(fds[i], first.data(), first.size(), MSG_NOSIGNAL);
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u32 = static_cast<uint32_t>(i);
                epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
            };
            for (size_t i = 0; i < fds.size() && running; ++i) open_one(i);
            Clock::time_point last = Clock::now();
            std::vector<epoll_event> events(256);
            while (running) {
                int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
                for (int k = 0; k < n; ++k) {
                    size_t i = events[static_cast<size_t>(k)].data.u32;
                    char junk[256];
                    if (recv(fds[i], junk, sizeof junk, 0) > 0) continue;
                    close(fds[i]);
                    ++reconnects;
                    open_one(i);
                }
                if (!again.empty() && seconds_since(last) >= every) {
                    last = Clock::now();
                    for (int fd : fds)
                        if (fd >= 0) send(fd, again.data(), again.size(), MSG_NOSIGNAL);
                }
            }
            for (int fd : fds)
                if (fd >= 0) close(fd);
            close(ep);
        });
    }

    // Whole handshakes, each connection closed at once, at `rate` a second over two threads.
    void handshake_flood(int rate) {
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([=] {
                double every = 2.0 / rate;
                Clock::time_point start = Clock::now();
                for (long k = 0; running; ++k) {
                    double due = static_cast<double>(k) * every;
                    double wait = due - seconds_since(start);
                    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                    int fd = connect_to(tls_port, stranger_address(static_cast<int>(k) + t), true);
                    if (fd < 0) continue;
                    timeval limit{2, 0};
                    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                    SSL* ssl = SSL_new(tls);
                    SSL_set_fd(ssl, fd);
                    if (SSL_connect(ssl) == 1) ++handshakes;
                    SSL_free(ssl);
                    close(fd);
                }
            });
    }

    void start() {
        // Inside a frame, a byte each 29 s: under the idle limit, never finishing a frame.
        hold(SLOWLORIS, tcp_port, "\rZ", "Z", SLOWLORIS_EVERY);
        // The first bytes of a ClientHello, and nothing more.
        hold(STALLED, tls_port, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "", 0);
        handshake_flood(HANDSHAKES_PER_SECOND);
    }

    void stop() {
        running = false;
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
};

struct Host {
    pid_t pid = -1;
    const char* kind = "SQLite";
    int tcp_port = 0, tls_port = 0, metrics_port = 0;
    std::string store, log;
};

struct Result {
    size_t acked = 0;
    double p99 = 0;
};

// The loops: threads named so, and the main thread (a receiver of one loop has no other).
void print_cpu(pid_t pid, const std::map<std::string, double>& before, const std::map<std::string, double>& after, double wall) {
    double loops_sum = 0, loops_max = 0;
    int loops = 0;
    std::string rest;
    for (const auto& [name, cpu] : after) {
        auto found = before.find(name);
        double used = (cpu - (found == before.end() ? 0 : found->second)) / wall;
        bool loop = name.rfind("loop ", 0) == 0 || name.find("(" + std::to_string(pid) + ")") != std::string::npos;
        if (loop) {
            loops_sum += used;
            loops_max = std::max(loops_max, used);
            ++loops;
        } else {
            char text[96];
            std::snprintf(text, sizeof text, ", %s %.3f", name.substr(0, name.find(' ')).c_str(), used);
            rest += text;
        }
    }
    std::printf("    CPU s/s: %d loop thread(s) %.3f in all, the busiest %.3f%s\n", loops, loops_sum, loops_max, rest.c_str());
}

Result run_level(int calls, const ShapeInfo& shape, const Host& host, double seconds, SSL_CTX* tls, bool hostile) {
    Result result;
    int port = shape.tls ? host.tls_port : host.tcp_port;
    Hostile strangers;
    strangers.tcp_port = host.tcp_port;
    strangers.tls_port = host.tls_port;
    strangers.tls = tls;
    if (hostile) strangers.start();
    std::vector<Group> groups(static_cast<size_t>(std::min(calls, CALLER_THREADS)));
    for (Group& g : groups) {
        g.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        g.callers.reserve(static_cast<size_t>(calls) / groups.size() + 1);
        g.latencies.reserve(static_cast<size_t>(calls * seconds * 4) / groups.size());
    }
    bool ok = true;
    for (int i = 0; i < calls && ok; ++i) {
        Group& g = groups[static_cast<size_t>(i) % groups.size()];
        g.callers.emplace_back();
        Caller& c = g.callers.back();
        c.fd = connect_to(port, caller_address(i));
        if (c.fd < 0) {
            std::printf("  caller %d could not connect: %s\n", i, std::strerror(errno));
            ok = false;
        } else if (shape.tls && !start_tls(c, tls)) {
            std::printf("  caller %d: the TLS handshake failed\n", i);
            ok = false;
        }
        c.number = i;
        c.frame = "\r" + frame_of(i, 0);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(g.callers.size() - 1);
        if (c.fd >= 0) epoll_ctl(g.epoll_fd, EPOLL_CTL_ADD, c.fd, &e);
    }
    // Spread over one frame time, as calls that started apart would be, from the end of the set-up.
    double spread = FRAME_BYTES / BYTES_PER_SECOND;
    for (Group& g : groups)
        for (Caller& c : g.callers) c.frame_start = spread * (c.number % 997) / 997.0;
    Clock::time_point start = Clock::now();
    // The first frame time is the callers getting in step; measured from then on.
    double warm = 1.0;
    std::vector<std::thread> threads;
    for (Group& g : groups) threads.emplace_back(drive, std::ref(g), std::cref(shape), start, warm, warm + seconds);
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm)));
    double cpu_before = cpu_of(host.pid), own_before = cpu_of(getpid());
    auto threads_before = cpu_by_thread(host.pid);
    long long written_before = io_write_bytes(host.pid), commits_before = commits_of(host.metrics_port);
    ThreadCalls commit_before = calls_of_thread(host.pid, "commit"), checkpoint_before = calls_of_thread(host.pid, "checkpoint");
    std::string load_before = load_average();
    Clock::time_point measured_from = Clock::now();
    for (std::thread& t : threads) t.join();
    double wall = seconds_since(measured_from);
    double cpu = cpu_of(host.pid) - cpu_before, own = cpu_of(getpid()) - own_before;
    auto threads_after = cpu_by_thread(host.pid);
    long long written = io_write_bytes(host.pid) - written_before, commits = commits_of(host.metrics_port) - commits_before;
    ThreadCalls commit_after = calls_of_thread(host.pid, "commit"), checkpoint_after = calls_of_thread(host.pid, "checkpoint");
    long rss = status_kb(host.pid, "VmRSS:");
    if (hostile) strangers.stop();
    std::vector<double> latencies;
    std::vector<long> lags(LAG_BUCKETS, 0);
    long naks = 0, others = 0;
    for (Group& g : groups) {
        for (Caller& c : g.callers) {
            if (c.fd < 0) continue;
            put_bytes(c, "\x04", 1);
            SSL_free(c.ssl);
            close(c.fd);
        }
        close(g.epoll_fd);
        latencies.insert(latencies.end(), g.latencies.begin(), g.latencies.end());
        for (size_t i = 0; i < LAG_BUCKETS; ++i) lags[i] += g.lags[i];
        naks += g.naks;
        others += g.others;
    }
    result.acked = latencies.size();
    double rate = static_cast<double>(latencies.size()) / wall;
    double median = percentile(latencies, 0.5);
    result.p99 = percentile(latencies, 0.99);
    double claims = latencies.empty() ? 1.0 : static_cast<double>(latencies.size());
    double client_lag = lag_percentile(lags, 0.99);
    std::printf("%-8s %6d calls %-8s%s: %8.1f frames stored/s = %5.1f %% of the wire's pace  ACK beyond delay: median %7.2f ms  p99 %7.2f ms"
                "  RSS %ld KiB  %.0f bytes written a claim  (%ld NAKs, %ld other)  load %s-%s%s\n",
                host.kind, calls, shape.name, hostile ? " +hostile" : "", rate, 100 * rate / wire_pace(calls), median, result.p99, rss,
                static_cast<double>(written) / claims, naks, others, load_before.c_str(), load_average().c_str(),
                client_lag > CLIENT_LAG_LIMIT_MS ? "  NOT COUNTED: the load client fell behind" : "");
    std::printf("    a claim: commit thread %.2f read and %.2f write calls, checkpoint thread %.2f and %.2f, %.3f commits (syncs)\n",
                static_cast<double>(commit_after.reads - commit_before.reads) / claims,
                static_cast<double>(commit_after.writes - commit_before.writes) / claims,
                static_cast<double>(checkpoint_after.reads - checkpoint_before.reads) / claims,
                static_cast<double>(checkpoint_after.writes - checkpoint_before.writes) / claims,
                commits_before < 0 ? 0.0 : static_cast<double>(commits) / claims);
    std::printf("    receiver CPU %.3f s/s; the callers' CPU %.2f s/s, their send lag p99 %.2f ms%s\n", cpu / wall, own / wall,
                client_lag, ok ? "" : "; NOT ALL CALLERS GOT IN");
    if (hostile)
        std::printf("    strangers: %ld socket(s) let go and opened again, %ld whole handshake(s)\n", strangers.reconnects.load(),
                    strangers.handshakes.load());
    print_cpu(host.pid, threads_before, threads_after, wall);
    std::fflush(stdout);
    return result;
}

// Every frame a caller had an ACK for must be in the store once the receiver has stopped.
void check_store(const std::string& path, size_t acked) {
    std::string error;
    auto store = open_store(StoreOptions{path, false}, error);
    std::vector<CallRow> calls;
    if (!store || !store->calls(calls, error)) {
        std::printf("the store cannot be read: %s\n", error.c_str());
        return;
    }
    size_t held = 0, refused = 0;
    std::vector<ClaimRow> rows;
    for (const CallRow& c : calls) {
        if (c.outcome == Outcome::refused) ++refused;
        rows.clear();
        if (store->claims(c.id, rows, error)) held += rows.size();
    }
    std::printf("the store holds %zu call(s), %zu of them refused, and %zu claim(s) for the %zu ACK(s) the callers received%s\n",
                calls.size(), refused, held, acked, held >= acked ? "" : ": ACKNOWLEDGED FRAMES MISSING");
}


// Asked of serve's help, and of the whole program's where an older receiver has only that one.
bool host_knows(const std::string& host_path, const char* option) {
    std::string command = "{ '" + host_path + "' serve --help; '" + host_path + "' --help; } 2>&1 | grep -q -- '" + option + "'";
    return std::system(command.c_str()) == 0;
}

// A free loopback port for the metrics listener (the receiver does not say which it took).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool start_host(const std::string& host_path, const std::string& dir, bool tls, Host& host) {
    host.log = dir + "/host-" + host.kind + ".log";
    host.metrics_port = free_port();
    std::vector<std::string> args = {"zantcomm-host", "serve", "--listen", "tcp://127.0.0.1:0", "--store", host.store,
                                      "--log", host.log, "--max-calls", "30000",
                                      "--metrics", "tcp://127.0.0.1:" + std::to_string(host.metrics_port)};
    // Up to four callers of the bench share an address: the receiver's share a caller is lifted.
    if (host_knows(host_path, "--max-calls-per-peer")) args.insert(args.end(), {"--max-calls-per-peer", "30000"});
    if (tls) args.insert(args.end(), {"--listen", "tls://127.0.0.1:0", "--cert", dir + "/host.pem", "--key", dir + "/host.key"});
    std::vector<char*> argv_host;
    for (std::string& a : args) argv_host.push_back(a.data());
    argv_host.push_back(nullptr);
    host.pid = fork();
    if (host.pid == 0) {
        execv(host_path.c_str(), argv_host.data());
        std::perror(host_path.c_str());
        _exit(127);
    }
    for (int i = 0; i < 100 && (host.tcp_port == 0 || (tls && host.tls_port == 0)); ++i) {
        usleep(50000);
        std::istringstream in(read_text(host.log));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("listening on ");
            if (at == std::string::npos) continue;
            int p = std::atoi(line.substr(line.rfind(':') + 1).c_str());
            (line.compare(at + 13, 6, "tls://") == 0 ? host.tls_port : host.tcp_port) = p;
        }
    }
    return host.tcp_port != 0;
}

struct Run {
    std::vector<std::string> levels, shapes;
    std::string mixes;
    double seconds;
    bool tls;
    SSL_CTX* client;
};

// One receiver on one store through every level, shape and mix asked for; then its end and a
// check that the store holds every claim the callers had an ACK for.
void serve_and_measure(const std::string& host_path, const std::string& dir, const Run& run, Host& host) {
    if (!start_host(host_path, dir, run.tls, host)) {
        std::printf("zantcomm-host did not start on %s (%s)\n", host.store.c_str(), host_path.c_str());
        if (host.pid > 0) kill(host.pid, SIGKILL);
        return;
    }
    size_t acked = 0;
    for (const std::string& level : run.levels) {
        for (const ShapeInfo& shape : SHAPES) {
            if (std::find(run.shapes.begin(), run.shapes.end(), shape.name) == run.shapes.end()) continue;
            if (shape.tls && !run.tls) {
                std::printf("  (no %s: the openssl tool could not make a certificate)\n", shape.name);
                continue;
            }
            for (bool hostile : {false, true}) {
                if ((hostile && run.mixes == "quiet") || (!hostile && run.mixes == "hostile")) continue;
                if (hostile && !run.tls) continue;
                acked += run_level(std::atoi(level.c_str()), shape, host, run.seconds, run.client, hostile).acked;
                sleep(1);   // the calls just ended leave the receiver before the next run
            }
        }
    }
    long peak = status_kb(host.pid, "VmHWM:");
    kill(host.pid, SIGTERM);
    int status = 0;
    waitpid(host.pid, &status, 0);
    std::istringstream in(read_text(host.log));
    std::string line, last;
    long refusal_lines = 0;
    while (std::getline(in, line)) {
        if (line.find("stopped:") != std::string::npos) last = line;
        if (line.find("refused") != std::string::npos) ++refusal_lines;
    }
    std::printf("%s: peak RSS %ld KiB; %ld log line(s) about refusals; %s\n", host.kind, peak, refusal_lines, last.c_str());
    check_store(host.store, acked);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string host_path = argc > 2 ? argv[2] : default_host_path();
    std::vector<std::string> levels = split(argc > 3 ? argv[3] : "1000,10000");
    std::vector<std::string> shapes = split(argc > 4 ? argv[4] : "tcp-16,tls-16,tls-10");
    std::string mixes = argc > 5 ? argv[5] : "both";
    std::vector<std::string> stores = split(argc > 6 ? argv[6] : "sqlite,postgres");
    raise_file_limit();
    std::signal(SIGPIPE, SIG_IGN);
    std::string dir = scratch_folder("zantcomm-host-bench");
    if (dir.empty()) return 1;
    bool tls = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + dir +
                            "/host.key' -out '" + dir + "/host.pem' >/dev/null 2>&1").c_str()) == 0;
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client, (dir + "/host.pem").c_str(), nullptr);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    std::printf("zantcomm-host (%s) on loopback, answer delay %d ms, callers at 9600 baud from %d addresses, %.0f s a run,"
                " scratch in %s; the wire's pace is %.2f frames/s a caller\n",
                host_path.c_str(), ANSWER_DELAY_MS, CALLER_ADDRESSES, seconds, dir.c_str(), wire_pace(1));
    Run run{levels, shapes, mixes, seconds, tls, client};
    for (const std::string& store : stores) {
        Host host;
        if (store == "sqlite") {
            host.store = dir + "/claims.db";
            serve_and_measure(host_path, dir, run, host);
        } else if (store == "postgres") {
            ScratchDatabase database(ZANTCOMM_SOURCE_DIR);
            if (!database.up()) {
                std::printf("  (no PostgreSQL server: Debian's postgresql is not installed)\n");
                continue;
            }
            host.kind = "Postgres";
            host.store = database.fresh("bench_host_load");
            serve_and_measure(host_path, dir, run, host);
        }
    }
    SSL_CTX_free(client);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
