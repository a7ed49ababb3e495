// bench/host_shared_store.cpp — the receivers on their stores under load: two zantcomm-host on
// one PostgreSQL database (a scratch server, tests/support/postgres.sh, on this machine), then one
// on an SQLite file, each against 1,000 and 10,000 callers paced as 9600-baud lines (16 bytes
// every 16.7 ms) spread over the receivers, each sending its next frame as soon as its ACK came.
// For each it prints frames stored per second, the ACK latency beyond the answer delay (median,
// 99th percentile), the receivers' CPU seconds per wall second, and commits per second (the
// receivers' own count). The callers' lag says when the bench, not a receiver, was late.
//
//   bench_host_shared_store [SECONDS_PER_RUN] [PATH_TO_ZANTCOMM_HOST] [LEVELS]
#include <fcntl.h>
#include <libpq-fe.h>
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
#include <csignal>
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

#include "host_bench.h"
#include "frame/frame.h"

#ifndef ZANTCOMM_SOURCE_DIR
#error "the build hands the bench the source folder as ZANTCOMM_SOURCE_DIR"
#endif

namespace {
using namespace host_bench;
// CHUNK divides exactly in the next line only because BYTES_PER_SECOND is a floating rate there:
// 16 bytes at 960 a second give one chunk every 16.7 ms.
constexpr size_t CHUNK = 16;
constexpr double CHUNK_SECONDS = CHUNK / BYTES_PER_SECOND;
constexpr double WARM_SECONDS = 2.0;   // the callers get in step before the measure starts

// The process name in the stat file may itself hold spaces or parentheses, so counting starts
// after the last ')'. From there the state is the first field; eleven are skipped and utime and
// stime follow, in clock ticks. An unreadable file counts as 0, and a reaped process has no such
// file, so run_level asks before stop_receiver.
double cpu_of(pid_t pid) {   // utime + stime, seconds
    std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string frame_of(int caller, int line) { return host_bench::frame_of("SHARED", caller, line); }

// A caller is either sending, with one Due in its group's queue, or waiting for an answer with
// none. drive moves it between the two, and sent counts the bytes of the present frame already
// handed to the socket.
struct Caller {
    int fd = -1, number = 0, line = 0;
    std::string frame;
    size_t sent = 0;
    bool waiting = false;
    Clock::time_point last_byte;
};

// Times are seconds since the common start. With std::greater this operator puts the earliest
// chunk on top of the queue.
struct Due {
    double at;
    int caller;
    bool operator>(const Due& o) const { return at > o.at; }
};

// Each group belongs to one thread while drive runs, so nothing here is locked; run_level reads
// the results after the join. Queue and epoll both name a caller by its index in callers, so that
// vector must keep its order once they are filled.
struct Group {
    std::vector<Caller> callers;
    int epoll_fd = -1;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> chunks;
    std::vector<double> latencies, lags;
    long naks = 0;
};

// One loop plays all callers of a group: send every chunk that is due, sleep until the next one or
// an answer, then turn each answer into a new frame. It returns at the first pass that begins at
// or after until.
void drive(Group& g, Clock::time_point start, double measure_from, double until) {
    std::vector<epoll_event> events(512);
    for (;;) {
        double now = seconds_since(start);
        if (now >= until) return;
        while (!g.chunks.empty() && g.chunks.top().at <= now) {
            Due due = g.chunks.top();
            g.chunks.pop();
            Caller& c = g.callers[static_cast<size_t>(due.caller)];
            if (now >= measure_from) g.lags.push_back((now - due.at) * 1000);
            size_t n = std::min(CHUNK, c.frame.size() - c.sent);
            ssize_t put = send(c.fd, c.frame.data() + c.sent, n, MSG_NOSIGNAL);
            // A short or failed send only leaves sent behind; the rest goes out with the chunk one
            // interval later.
            if (put > 0) c.sent += static_cast<size_t>(put);
            if (c.sent < c.frame.size()) {
                // The next chunk is timed from when this one was due, not from when it went out,
                // so a late loop catches up and the line keeps its average rate. If that time has
                // passed too, the chunk goes out in this same pass.
                g.chunks.push(Due{due.at + CHUNK_SECONDS, due.caller});
            } else {
                c.last_byte = Clock::now();
                c.waiting = true;
            }
        }
        // When every caller is waiting, the loop still wakes after about 10 ms to check until.
        double next = g.chunks.empty() ? now + 0.01 : g.chunks.top().at;
        // Rounded up, so that 0.4 ms left sleeps 1 ms instead of spinning on a zero timeout. The
        // max matters because an overdue chunk gives a negative number, and -1 would make
        // epoll_wait block without limit.
        int timeout = std::max(0, static_cast<int>(std::ceil((next - seconds_since(start)) * 1000)));
        int n = epoll_wait(g.epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            uint32_t index = events[static_cast<size_t>(i)].data.u32;
            Caller& c = g.callers[index];
            uint8_t answer[16];
            ssize_t got = recv(c.fd, answer, sizeof answer, 0);
            // Bytes that arrive while the caller is still sending are read and dropped, so they
            // are not taken for the answer to the present frame.
            if (got <= 0 || !c.waiting) continue;
            c.waiting = false;
            double latency = std::chrono::duration<double, std::milli>(Clock::now() - c.last_byte).count() - ANSWER_DELAY_MS;
            // 6 is the ASCII ACK. Only then does the line number advance; any other first byte
            // counts as a NAK and the same line is sent again. ACKs before measure_from advance
            // the caller but leave no latency.
            if (answer[0] == 6) {
                if (seconds_since(start) >= measure_from) g.latencies.push_back(latency);
                ++c.line;
            } else {
                ++g.naks;
            }
            c.frame = frame_of(c.number, c.line);
            c.sent = 0;
            // The next frame's first chunk is due at once, which makes the load as heavy as paced
            // lines allow.
            g.chunks.push(Due{seconds_since(start), static_cast<int>(index)});
        }
    }
}

struct Receiver {
    pid_t pid = -1;
    int port = 0;
    std::string log;
};

// Port 0 lets the kernel choose a free port, which is then read from the receiver's log, looked at
// every 50 ms for up to 10 seconds. On false, r.pid may still name a running child, which the
// caller must end.
bool start_receiver(const std::string& host_path, const std::string& store, const std::string& name, const std::string& log, Receiver& r) {
    r.log = log;
    std::vector<std::string> args = {"zantcomm-host", "serve", "--listen", "tcp://127.0.0.1:0", "--store", store, "--name", name,
                                      "--log", log, "--max-calls", "30000", "--max-calls-per-peer", "30000"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        execv(host_path.c_str(), argv.data());
        std::perror(host_path.c_str());
        // _exit leaves the child without flushing stdio buffers copied from the parent or running
        // its exit handlers.
        _exit(127);
    }
    for (int i = 0; i < 200 && r.port == 0; ++i) {
        usleep(50000);
        std::string text = read_text(log);
        size_t at = text.find("listening on tcp://127.0.0.1:");
        if (at != std::string::npos) r.port = std::atoi(text.c_str() + at + std::strlen("listening on tcp://127.0.0.1:"));
    }
    return r.port != 0;
}

// SIGTERM, then the commits it counted in its last log line.
long stop_receiver(Receiver& r) {
    kill(r.pid, SIGTERM);
    int status = 0;
    // The log is read only after the process has ended, when its last line is written.
    waitpid(r.pid, &status, 0);
    std::istringstream in(read_text(r.log));
    std::string line;
    long commits = 0;
    while (std::getline(in, line)) {
        size_t at = line.find(" commit(s)");
        if (line.find("stopped:") == std::string::npos || at == std::string::npos) continue;
        // For "412 commit(s)", at is the space after 412, so the search backwards from the 2 finds
        // the space before the number.
        size_t start = line.rfind(' ', at - 1);
        commits = std::atol(line.c_str() + start + 1);
    }
    return commits;
}

// Starts one receiver per entry of stores; the same store given twice makes two receivers share
// it. Callers are dealt out in turn to receivers and to threads.
void run_level(const char* label, int calls, const std::vector<std::string>& stores, const std::string& host_path,
               const std::string& dir, double seconds) {
    // The run number keeps log names apart, so start_receiver cannot read the port of an earlier
    // run.
    static int runs = 0;
    ++runs;
    std::vector<Receiver> receivers(stores.size());
    for (size_t i = 0; i < stores.size(); ++i) {
        std::string name = "bench-" + std::to_string(i + 1);
        std::string log = dir + "/run" + std::to_string(runs) + "-" + name + ".log";
        if (!start_receiver(host_path, stores[i], name, log, receivers[i])) {
            std::printf("  %s: a receiver did not start (%s)\n", label, receivers[i].log.c_str());
            for (Receiver& r : receivers)
                if (r.pid > 0) kill(r.pid, SIGKILL);
            return;
        }
    }
    std::vector<Group> groups(CALLER_THREADS);
    for (Group& g : groups) g.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    int connected = 0;
    for (int i = 0; i < calls; ++i) {
        Group& g = groups[static_cast<size_t>(i) % groups.size()];
        Caller c;
        c.fd = connect_to(receivers[static_cast<size_t>(i) % receivers.size()].port);
        if (c.fd < 0) {
            // connected equals i only while no caller has failed, so just the first failure is
            // printed.
            if (connected == i) std::printf("  caller %d could not connect: %s\n", i, std::strerror(errno));
            continue;
        }
        ++connected;
        c.number = i;
        // Only the first frame of a connection starts with the carriage return; drive builds the
        // later ones without it.
        c.frame = "\r" + frame_of(i, 0);
        epoll_event e{};
        e.events = EPOLLIN;
        // The size before push_back is the index this caller is about to get.
        e.data.u32 = static_cast<uint32_t>(g.callers.size());
        epoll_ctl(g.epoll_fd, EPOLL_CTL_ADD, c.fd, &e);
        g.callers.push_back(c);
    }
    double spread = FRAME_BYTES / BYTES_PER_SECOND;
    for (Group& g : groups)
        for (size_t k = 0; k < g.callers.size(); ++k) g.chunks.push(Due{spread * (g.callers[k].number % 997) / 997.0, static_cast<int>(k)});
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (Group& g : groups) threads.emplace_back(drive, std::ref(g), start, WARM_SECONDS, WARM_SECONDS + seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_SECONDS));
    double cpu_before = 0;
    // Read after the warm-up, so starting and connecting are left out; the second reading below is
    // added to the negative of this one.
    for (Receiver& r : receivers) cpu_before += cpu_of(r.pid);
    Clock::time_point measured = Clock::now();
    for (std::thread& t : threads) t.join();
    double wall = seconds_since(measured), total = seconds_since(start);
    double cpu = -cpu_before;
    for (Receiver& r : receivers) cpu += cpu_of(r.pid);
    std::vector<double> latencies, lags;
    long naks = 0;
    for (Group& g : groups) {
        for (Caller& c : g.callers) {
            send(c.fd, "\x04", 1, MSG_NOSIGNAL);
            close(c.fd);
        }
        close(g.epoll_fd);
        latencies.insert(latencies.end(), g.latencies.begin(), g.latencies.end());
        lags.insert(lags.end(), g.lags.begin(), g.lags.end());
        naks += g.naks;
    }
    long commits = 0;
    // The receivers count commits over their whole life, warm-up included, so they are divided by
    // the time since start and not by wall. It is taken before stopping, which may itself take a
    // while.
    double stopping_from = seconds_since(start);
    for (Receiver& r : receivers) commits += stop_receiver(r);
    total = stopping_from;
    double rate = static_cast<double>(latencies.size()) / wall;
    double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    std::printf("%-28s %6d calls%s: %8.1f frames stored/s  ACK beyond delay: median %6.2f ms  p99 %7.2f ms  receivers' CPU %.2f s/s"
                "  %7.1f commits/s  (%ld NAKs; the callers' lag p99 %.2f ms)\n",
                label, calls, connected == calls ? "" : " (NOT ALL CONNECTED)", rate, median, p99, cpu / wall,
                static_cast<double>(commits) / total, naks, percentile(lags, 0.99));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string host_path = argc > 2 ? argv[2] : default_host_path();
    std::vector<int> levels;
    std::istringstream list(argc > 3 ? argv[3] : "1000,10000");
    for (std::string item; std::getline(list, item, ',');) levels.push_back(std::atoi(item.c_str()));
    raise_file_limit();
    // An ignored signal stays ignored across fork and exec, so the receivers inherit this too.
    std::signal(SIGPIPE, SIG_IGN);
    std::string dir = scratch_folder("zantcomm-shared-bench");
    if (dir.empty()) return 1;
    std::printf("zantcomm-host (%s) on loopback, answer delay %d ms, callers at 9600 baud, %.0f s a run after %.0f s to get in step\n",
                host_path.c_str(), ANSWER_DELAY_MS, seconds, WARM_SECONDS);
    ScratchDatabase database(ZANTCOMM_SOURCE_DIR);
    if (database.up()) {
        int n = 0;
        for (int calls : levels) {
            std::string uri = database.fresh("bench" + std::to_string(++n));
            // The same address twice is what puts two receivers on one database; the counter gives
            // each level its own.
            run_level("PostgreSQL, two receivers", calls, {uri, uri}, host_path, dir, seconds);
        }
    } else {
        std::printf("  (no PostgreSQL server: Debian's postgresql is not installed)\n");
    }
    int n = 0;
    for (int calls : levels) run_level("SQLite, one receiver", calls, {dir + "/claims" + std::to_string(++n) + ".db"}, host_path, dir, seconds);
    std::error_code ignored;
    // With the error code, a failed removal does not throw and the bench still ends normally.
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
