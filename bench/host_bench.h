// bench/host_bench.h — what the receiver's benchmarks share: the callers' pace and frames,
// loopback connections, percentiles, /proc readings, the bench's scratch folder and where the
// built receiver is.
#pragma once
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace host_bench {
using Clock = std::chrono::steady_clock;
constexpr double BYTES_PER_SECOND = 960.0;   // 9600 baud, 10 bits a byte
constexpr int ANSWER_DELAY_MS = 200;
// Enough senders that the bench keeps 10,000 callers at the line's pace (each sends a chunk every 17 ms).
constexpr int CALLER_THREADS = 12;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A whole frame of caller `caller`'s line `line`: its text, blanks, the LRC and the CR.
inline std::string frame_of(const char* who, int caller, int line) {
    char text[64];
    std::snprintf(text, sizeof text, "%s CALLER %05d LINE %07d", who, caller, line);
    std::string f = text;
    f.resize(FRAME_DATA_BYTES, ' ');
    f += static_cast<char>(lrc_of(reinterpret_cast<const uint8_t*>(f.data())));
    f += '\r';
    return f;
}

inline double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

// Ten thousand callers need more descriptors than a shell's default.
inline void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// To the receiver on 127.0.0.1; from another loopback address where `from` says, as a stranger
// from another host would come.
inline int connect_to(int port, uint32_t from = INADDR_LOOPBACK, bool blocking = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(from);
    if (from != INADDR_LOOPBACK) bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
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
    if (!blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A folder of the bench's own where $TMPDIR says (the disk's sync is part of what is measured);
// empty, said on stderr, when none can be made.
inline std::string scratch_folder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back(0);
    if (!mkdtemp(dir.data())) {
        std::perror(pattern.c_str());
        return "";
    }
    return dir.data();
}

// A scratch PostgreSQL server for the run (the tests' own script, tests/support/postgres.sh),
// stopped when this goes (it also stops by itself once the bench has gone); a fresh database of
// its own for each run.
class ScratchDatabase {
public:
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    explicit ScratchDatabase(const char* source_dir) : source_dir_(source_dir) {
        std::string command = "bash '" + source_dir_ + "/tests/support/postgres.sh' start " + std::to_string(getpid()) + " 2>/dev/null";
        FILE* out = popen(command.c_str(), "r");
        std::string text;
        char buffer[512];
        while (out && fgets(buffer, sizeof buffer, out)) text += buffer;
        if (!out || pclose(out) != 0) return;
        std::istringstream lines(text);
        std::getline(lines, dir_);
        std::getline(lines, uri_);
    }
    ~ScratchDatabase() {
        if (uri_.empty()) return;
        std::string stop = "bash '" + source_dir_ + "/tests/support/postgres.sh' stop '" + dir_ + "' fast >/dev/null 2>&1";
        // A failure here is only said.
        if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "the database server in %s did not stop at once\n", dir_.c_str());
    }
    bool up() const { return !uri_.empty(); }
    std::string fresh(const std::string& name) const {
        PGconn* c = PQconnectdb(uri_.c_str());
        PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
        PQfinish(c);
        std::string uri = uri_;
        uri.replace(uri.find("/postgres?"), std::strlen("/postgres?"), "/" + name + "?");
        return uri;
    }

private:
    std::string source_dir_, dir_, uri_;
};

// The receiver built beside the benchmarks.
inline std::string default_host_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "zantcomm-host";
    self[n] = 0;
    std::string dir = self;
    return dir.substr(0, dir.rfind('/')) + "/src/host/zantcomm-host";
}
}  // namespace host_bench
