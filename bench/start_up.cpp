// bench/start_up.cpp — what a start costs: `zantcomm --version` (the binary beside this one)
// run many times, its mean wall time in the quickest of a few batches, its peak memory and the shared libraries it loads (the
// dynamic loader's own count, LD_DEBUG=libs), beside picocom's `--help` measured in the same run.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr int RUNS = 100;
constexpr int BATCHES = 5;

struct Start {
    bool ran = false;
    double ms = 0;      // mean wall time of a run
    long rss_kb = 0;    // the largest peak resident size of a run
    int libraries = 0;  // shared objects the loader initialised, the program's own excluded
};

// One run with output to /dev/null (or, counting libraries, the loader's report to a pipe).
bool run_once(const std::vector<const char*>& argv, bool count_libraries, long* rss_kb, int* libraries) {
    int report[2] = {-1, -1};
    if (count_libraries && pipe(report) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(count_libraries ? report[1] : null, 2);
        if (count_libraries) setenv("LD_DEBUG", "libs", 1);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    std::string text;
    if (count_libraries) {
        close(report[1]);
        char chunk[4096];
        ssize_t got;
        while ((got = read(report[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
        close(report[0]);
    }
    int status = 0;
    struct rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return false;
    if (rss_kb != nullptr) *rss_kb = usage.ru_maxrss;
    if (libraries != nullptr) {
        *libraries = 0;
        for (size_t at = text.find("calling init:"); at != std::string::npos; at = text.find("calling init:", at + 1))
            ++*libraries;
    }
    return true;
}

Start measure(const std::vector<const char*>& argv) {
    Start s;
    if (!run_once(argv, true, nullptr, &s.libraries)) return s;
    run_once(argv, false, nullptr, nullptr);   // the files in the page cache for every run alike
    // The quickest of a few batches: the machine's other work only ever adds to a start.
    s.ms = 1e9;
    for (int batch = 0; batch < BATCHES; ++batch) {
        auto before = std::chrono::steady_clock::now();
        for (int i = 0; i < RUNS / BATCHES; ++i) {
            long rss = 0;
            if (!run_once(argv, false, &rss, nullptr)) return s;
            if (rss > s.rss_kb) s.rss_kb = rss;
        }
        std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - before;
        s.ms = std::min(s.ms, wall.count() / (RUNS / BATCHES));
    }
    s.ran = true;
    return s;
}

std::string beside_this(const char* name) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}
}  // namespace

int main() {
    std::string zantcomm = beside_this("zantcomm");
    std::printf("start-up to --version, the mean of the quickest of %d batches of %d runs (target: within 2x picocom's)\n",
                BATCHES, RUNS / BATCHES);
    Start ours = measure({zantcomm.c_str(), "--version", nullptr});
    Start picocom = measure({"picocom", "--help", nullptr});
    if (!ours.ran) {
        std::printf("  %s does not run\n", zantcomm.c_str());
        return 1;
    }
    std::printf("  zantcomm --version  %6.2f ms  peak RSS %5.2f MB  %2d shared libraries\n", ours.ms,
                static_cast<double>(ours.rss_kb) / 1024, ours.libraries);
    if (!picocom.ran) {
        std::printf("  (picocom is not installed: apt-get install picocom)\n");
        return 0;
    }
    std::printf("  picocom --help      %6.2f ms  peak RSS %5.2f MB  %2d shared libraries\n", picocom.ms,
                static_cast<double>(picocom.rss_kb) / 1024, picocom.libraries);
    std::printf("  zantcomm / picocom: %.2fx the time, %.2fx the memory\n", ours.ms / picocom.ms,
                static_cast<double>(ours.rss_kb) / static_cast<double>(picocom.rss_kb));
    return 0;
}
