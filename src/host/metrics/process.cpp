// src/host/metrics/process.cpp — the process's own figures as the Prometheus client libraries
// read them on Linux: /proc/self/stat for the times and the resident set, /proc/self/fd.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/metrics/metrics.h"

namespace {
// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
double boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

int open_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;   // not the one opendir holds
}
}  // namespace

bool process_figures(ProcessFigures& out) {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');   // the command's name may hold spaces and parentheses
    if (name_end == std::string::npos) return false;
    std::istringstream fields(text.substr(name_end + 2));
    // From field 3 (state) on: utime is field 14, stime 15, starttime 22, rss 24.
    std::string field[22];
    for (std::string& f : field)
        if (!(fields >> f)) return false;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    out.cpu_seconds = (std::stod(field[11]) + std::stod(field[12])) / ticks;
    out.start_time_seconds = boot_time() + std::stod(field[19]) / ticks;
    out.resident_bytes = std::stod(field[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
    out.open_fds = open_fds();
    rlimit limit{};
    out.max_fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : -1;
    return true;
}
