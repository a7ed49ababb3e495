// bench/host_load.cpp — the receiver under load: the real zantcomm-host on loopback and simulated
// callers written for this bench, each paced as a 9600-baud line (8N1: 960 bytes a second) and
// sending its next frame as soon as its ACK came, as the program does. For 10, 100 and 1,000
// calls at once it prints frames stored per second, the ACK latency beyond the answer delay
// (median, 99th percentile, worst), the receiver's CPU seconds per wall second and its memory.
//
//   bench_host_load [SECONDS_PER_LEVEL] [PATH_TO_ZANTCOMM_HOST]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr double BYTES_PER_SECOND = 960.0;       // 9600 baud, 10 bits a byte
constexpr int CHUNK = 16;                         // bytes handed to the socket at once
constexpr int ANSWER_DELAY_MS = 200;
constexpr int LEVELS[] = {10, 100, 1000};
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

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

void run_level(int calls, int port, pid_t host, double seconds) {
    std::vector<Caller> callers(static_cast<size_t>(calls));
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> chunks;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        Caller& c = callers[static_cast<size_t>(i)];
        c.fd = connect_to(port);
        if (c.fd < 0) {
            std::printf("  caller %d could not connect: %s\n", i, std::strerror(errno));
            return;
        }
        c.number = i;
        c.frame = "\r" + frame_of(i, 0);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &e);
        // Spread the callers over one frame time, as calls that started apart would be.
        chunks.push(Due{seconds_since(start) + (i % 100) * 0.00117, i});
    }
    double cpu_before = cpu_of(host);
    Clock::time_point measured_from = Clock::now();
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(calls * seconds * 4));
    long naks = 0, others = 0;
    std::vector<epoll_event> events(512);
    while (seconds_since(measured_from) < seconds) {
        double now = seconds_since(start);
        while (!chunks.empty() && chunks.top().at <= now) {
            Caller& c = callers[static_cast<size_t>(chunks.top().caller)];
            chunks.pop();
            size_t n = std::min(static_cast<size_t>(CHUNK), c.frame.size() - c.sent);
            ssize_t put = send(c.fd, c.frame.data() + c.sent, n, MSG_NOSIGNAL);
            if (put > 0) c.sent += static_cast<size_t>(put);
            if (c.sent < c.frame.size()) {
                chunks.push(Due{now + CHUNK_SECONDS, c.number});
            } else {
                c.last_byte = Clock::now();
                c.waiting = true;
            }
        }
        double next = chunks.empty() ? now + 0.01 : chunks.top().at;
        int timeout = std::max(0, static_cast<int>((next - seconds_since(start)) * 1000));
        int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            Caller& c = callers[events[static_cast<size_t>(i)].data.u32];
            uint8_t answer[16];
            ssize_t got = recv(c.fd, answer, sizeof answer, 0);
            if (got <= 0 || !c.waiting) continue;
            double latency = std::chrono::duration<double, std::milli>(Clock::now() - c.last_byte).count() - ANSWER_DELAY_MS;
            c.waiting = false;
            if (answer[0] == 6) {
                latencies.push_back(latency);
                ++c.line;
            } else if (answer[0] == 21) {
                ++naks;
            } else {
                ++others;
            }
            c.frame = frame_of(c.number, c.line);
            c.sent = 0;
            chunks.push(Due{seconds_since(start), c.number});
        }
    }
    double wall = seconds_since(measured_from);
    double cpu = cpu_of(host) - cpu_before;
    long rss = status_kb(host, "VmRSS:");
    for (Caller& c : callers) {
        send(c.fd, "\x04", 1, MSG_NOSIGNAL);
        close(c.fd);
    }
    close(epoll_fd);
    size_t acked = latencies.size();
    double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("%6d calls: %7.1f frames stored/s  ACK beyond delay: median %6.2f ms  p99 %6.2f ms  worst %7.2f ms"
                "  CPU %.3f s/s  RSS %ld KiB  (%zu ACKs, %ld NAKs, %ld other)\n",
                calls, static_cast<double>(acked) / wall, median, p99, worst, cpu / wall, rss, acked, naks, others);
    std::fflush(stdout);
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
    char dir_pattern[] = "/tmp/zantcomm-host-bench-XXXXXX";
    std::string dir = mkdtemp(dir_pattern);
    std::string log = dir + "/host.log", store = dir + "/claims.db";
    pid_t host = fork();
    if (host == 0) {
        execl(host_path.c_str(), "zantcomm-host", "serve", "--listen", "tcp://127.0.0.1:0", "--store", store.c_str(),
              "--log", log.c_str(), "--max-calls", "5000", static_cast<char*>(nullptr));
        std::perror(host_path.c_str());
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
        usleep(50000);
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("listening on tcp://127.0.0.1:") != std::string::npos) port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    if (port == 0) {
        std::printf("zantcomm-host did not start (%s)\n", host_path.c_str());
        kill(host, SIGKILL);
        return 1;
    }
    std::printf("zantcomm-host on loopback, answer delay %d ms, callers at 9600 baud, %.0f s a level, store in %s\n",
                ANSWER_DELAY_MS, seconds, dir.c_str());
    for (int calls : LEVELS) run_level(calls, port, host, seconds);
    long peak = status_kb(host, "VmHWM:");
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("stopped:") != std::string::npos) last = line;
    std::printf("peak RSS %ld KiB; %s\n", peak, last.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
