// bench/host_load.cpp — the receiver under load: the real zantcomm-host on loopback and simulated
// callers written for this bench, each paced as a 9600-baud line (8N1: 960 bytes a second) and
// sending its next frame as soon as its ACK came, as the program does. For 10, 100 and 1,000
// calls at once it prints frames stored per second, the ACK latency beyond the answer delay
// (median, 99th percentile, worst), the receiver's CPU seconds per wall second and its memory;
// then 1,000 calls over TLS (where the openssl tool can make the certificate). The callers are
// shared among a few threads of the bench, and their lag says how late the bench itself was.
//
//   bench_host_load [SECONDS_PER_LEVEL] [PATH_TO_ZANTCOMM_HOST]
#include <arpa/inet.h>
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "host/store/store.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr double BYTES_PER_SECOND = 960.0;       // 9600 baud, 10 bits a byte
constexpr int CHUNK = 16;                         // bytes handed to the socket at once
constexpr int ANSWER_DELAY_MS = 200;
constexpr int LEVELS[] = {10, 100, 1000};
constexpr int CALLER_THREADS = 4;
const double CHUNK_SECONDS = CHUNK / BYTES_PER_SECOND;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string frame_of(int caller, int line) {
    char text[64];
    std::snprintf(text, sizeof text, "LOAD CALLER %04d LINE %07d", caller, line);
    std::string f = text;
    f.resize(FRAME_DATA_BYTES, ' ');
    f += static_cast<char>(lrc_of(reinterpret_cast<const uint8_t*>(f.data())));
    f += '\r';
    return f;
}

struct Caller {
    int fd = -1;
    SSL* ssl = nullptr;
    int number = 0;
    int line = 0;
    std::string frame;
    size_t sent = 0;
    Clock::time_point last_byte;
    bool waiting = false;
};

struct Due {
    double at;
    int caller;
    bool operator>(const Due& o) const { return at > o.at; }
};

// utime + stime of a process, in seconds.
double cpu_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kb(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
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

void raise_file_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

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

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// A share of the callers, driven by one thread of the bench: one thread alone, doing every
// caller's TLS, fell behind at 1,000 calls and its own delays read as the receiver's.
struct Group {
    std::vector<Caller> callers;
    int epoll_fd = -1;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> chunks;
    std::vector<double> latencies, lags;   // lags: how late the bench sent its callers' bytes
    long naks = 0, others = 0;
};

void drive(Group& g, Clock::time_point start, Clock::time_point measured_from, double seconds) {
    std::vector<epoll_event> events(512);
    while (seconds_since(measured_from) < seconds) {
        double now = seconds_since(start);
        while (!g.chunks.empty() && g.chunks.top().at <= now) {
            Caller& c = g.callers[static_cast<size_t>(g.chunks.top().caller)];
            g.lags.push_back((now - g.chunks.top().at) * 1000);
            int index = g.chunks.top().caller;
            g.chunks.pop();
            size_t n = std::min(static_cast<size_t>(CHUNK), c.frame.size() - c.sent);
            ssize_t put = put_bytes(c, c.frame.data() + c.sent, n);
            if (put > 0) c.sent += static_cast<size_t>(put);
            if (c.sent < c.frame.size()) {
                g.chunks.push(Due{now + CHUNK_SECONDS, index});
            } else {
                c.last_byte = Clock::now();
                c.waiting = true;
            }
        }
        double next = g.chunks.empty() ? now + 0.01 : g.chunks.top().at;
        // Rounded up: a caller's chunk a fraction of a millisecond late beats a thread that spins
        // and takes the receiver's core.
        int timeout = std::max(0, static_cast<int>(std::ceil((next - seconds_since(start)) * 1000)));
        int n = epoll_wait(g.epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            uint32_t index = events[static_cast<size_t>(i)].data.u32;
            Caller& c = g.callers[index];
            uint8_t answer[16];
            ssize_t got = get_bytes(c, answer, sizeof answer);
            if (got <= 0 || !c.waiting) continue;
            double latency = std::chrono::duration<double, std::milli>(Clock::now() - c.last_byte).count() - ANSWER_DELAY_MS;
            c.waiting = false;
            if (answer[0] == 6) {
                g.latencies.push_back(latency);
                ++c.line;
            } else if (answer[0] == 21) {
                ++g.naks;
            } else {
                ++g.others;
            }
            c.frame = frame_of(c.number, c.line);
            c.sent = 0;
            g.chunks.push(Due{seconds_since(start), static_cast<int>(index)});
        }
    }
}

// The ACKs its callers received.
size_t run_level(int calls, int port, pid_t host, double seconds, SSL_CTX* tls = nullptr) {
    std::vector<Group> groups(static_cast<size_t>(std::min(calls, CALLER_THREADS)));
    for (Group& g : groups) {
        g.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        g.callers.reserve(static_cast<size_t>(calls) / groups.size() + 1);
        g.latencies.reserve(static_cast<size_t>(calls * seconds * 4) / groups.size());
        g.lags.reserve(static_cast<size_t>(calls * seconds * 70) / groups.size());
    }
    for (int i = 0; i < calls; ++i) {
        Group& g = groups[static_cast<size_t>(i) % groups.size()];
        g.callers.emplace_back();
        Caller& c = g.callers.back();
        c.fd = connect_to(port);
        if (c.fd < 0) {
            std::printf("  caller %d could not connect: %s\n", i, std::strerror(errno));
            return 0;
        }
        if (tls && !start_tls(c, tls)) {
            std::printf("  caller %d: the TLS handshake failed\n", i);
            return 0;
        }
        c.number = i;
        c.frame = "\r" + frame_of(i, 0);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(g.callers.size() - 1);
        epoll_ctl(g.epoll_fd, EPOLL_CTL_ADD, c.fd, &e);
    }
    // Spread the callers over one frame time, as calls that started apart would be. From the
    // end of the set-up: a thousand TLS handshakes take a second or more, and counted from before
    // them every caller would be overdue at once and send in step with all the others.
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        Group& g = groups[static_cast<size_t>(i) % groups.size()];
        g.chunks.push(Due{(i % 100) * 0.00117, i / static_cast<int>(groups.size())});
    }
    double cpu_before = cpu_of(host), own_before = cpu_of(getpid());
    Clock::time_point measured_from = Clock::now();
    std::vector<std::thread> threads;
    for (Group& g : groups) threads.emplace_back(drive, std::ref(g), start, measured_from, seconds);
    for (std::thread& t : threads) t.join();
    double wall = seconds_since(measured_from);
    double cpu = cpu_of(host) - cpu_before, own = cpu_of(getpid()) - own_before;
    long rss = status_kb(host, "VmRSS:");
    std::vector<double> latencies, lags;
    long naks = 0, others = 0;
    for (Group& g : groups) {
        for (Caller& c : g.callers) {
            put_bytes(c, "\x04", 1);
            SSL_free(c.ssl);
            close(c.fd);
        }
        close(g.epoll_fd);
        latencies.insert(latencies.end(), g.latencies.begin(), g.latencies.end());
        lags.insert(lags.end(), g.lags.begin(), g.lags.end());
        naks += g.naks;
        others += g.others;
    }
    size_t acked = latencies.size();
    double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("%6d calls%s: %7.1f frames stored/s  ACK beyond delay: median %6.2f ms  p99 %6.2f ms  worst %7.2f ms"
                "  CPU %.3f s/s  RSS %ld KiB  (%zu ACKs, %ld NAKs, %ld other; the callers' CPU %.2f s/s, their lag p99 %.2f ms)\n",
                calls, tls ? " over TLS" : "", static_cast<double>(acked) / wall, median, p99, worst, cpu / wall, rss, acked, naks, others, own / wall,
                percentile(lags, 0.99));
    std::fflush(stdout);
    return acked;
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
    size_t held = 0;
    std::vector<ClaimRow> rows;
    for (const CallRow& c : calls) {
        rows.clear();
        if (store->claims(c.id, rows, error)) held += rows.size();
    }
    std::printf("the store holds %zu claim(s) for the %zu ACK(s) the callers received%s\n", held, acked,
                held >= acked ? "" : ": ACKNOWLEDGED FRAMES MISSING");
}

std::string default_host_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "zantcomm-host";
    self[n] = 0;
    std::string dir = self;
    return dir.substr(0, dir.rfind('/')) + "/src/host/zantcomm-host";
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string host_path = argc > 2 ? argv[2] : default_host_path();
    raise_file_limit();
    // The store where $TMPDIR says: the disk's sync is part of what is measured.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zantcomm-host-bench-XXXXXX";
    std::vector<char> dir_pattern(pattern.begin(), pattern.end());
    dir_pattern.push_back(0);
    if (!mkdtemp(dir_pattern.data())) {
        std::perror(pattern.c_str());
        return 1;
    }
    std::string dir = dir_pattern.data();
    std::string log = dir + "/host.log", store = dir + "/claims.db";
    std::string cert = dir + "/host.pem", key = dir + "/host.key";
    bool tls = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                            "' -out '" + cert + "' >/dev/null 2>&1").c_str()) == 0;
    std::vector<std::string> args = {"zantcomm-host", "serve", "--listen", "tcp://127.0.0.1:0", "--store", store,
                                      "--log", log, "--max-calls", "5000"};
    if (tls) args.insert(args.end(), {"--listen", "tls://127.0.0.1:0", "--cert", cert, "--key", key});
    std::vector<char*> argv_host;
    for (std::string& a : args) argv_host.push_back(a.data());
    argv_host.push_back(nullptr);
    pid_t host = fork();
    if (host == 0) {
        execv(host_path.c_str(), argv_host.data());
        std::perror(host_path.c_str());
        _exit(127);
    }
    int port = 0, tls_port = 0;
    for (int i = 0; i < 100 && (port == 0 || (tls && tls_port == 0)); ++i) {
        usleep(50000);
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("listening on ");
            if (at == std::string::npos) continue;
            int p = std::atoi(line.substr(line.rfind(':') + 1).c_str());
            (line.compare(at + 13, 6, "tls://") == 0 ? tls_port : port) = p;
        }
    }
    if (port == 0) {
        std::printf("zantcomm-host did not start (%s)\n", host_path.c_str());
        kill(host, SIGKILL);
        return 1;
    }
    std::printf("zantcomm-host on loopback, answer delay %d ms, callers at 9600 baud, %.0f s a level, store in %s\n",
                ANSWER_DELAY_MS, seconds, dir.c_str());
    size_t acked = 0;
    for (int calls : LEVELS) acked += run_level(calls, port, host, seconds);
    if (tls && tls_port != 0) {
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(client, cert.c_str(), nullptr);
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        acked += run_level(LEVELS[2], tls_port, host, seconds, client);
        SSL_CTX_free(client);
    } else {
        std::printf("  (no TLS level: the openssl tool could not make a certificate)\n");
    }
    long peak = status_kb(host, "VmHWM:");
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("stopped:") != std::string::npos) last = line;
    std::printf("peak RSS %ld KiB; %s\n", peak, last.c_str());
    check_store(store, acked);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
