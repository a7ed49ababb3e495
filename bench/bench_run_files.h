// bench/bench_run_files.h — what the real-time benchmarks share: a scratch directory with a
// ZANTCOMM.CFG for COM1 at a chosen speed and a claims file, and the operator's key at hang-up.
#pragma once
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/pc/line.h"

namespace bench {
inline void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Into a fresh directory under /tmp: COM1 at `baud` 8N1, no pause, `records` claims lines of
// varied length. Returns the directory, to be given to leave_run_files().
inline std::string enter_run_files(const char* baud, int records) {
    char dir[] = "/tmp/zantcomm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::perror("bench directory");
        std::exit(1);
    }
    std::string record = std::string("1,") + baud + ",8,1,N   CLAIMS.TXT";
    record.resize(46, ' ');
    record += " 0,5550142\r\n";
    record.resize(80, ' ');
    write_file("ZANTCOMM.CFG", record);
    std::string claims;
    for (int i = 0; i < records; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "CLM%04d SAMPLE PATIENT %02d 19700101 PRV4471 99213 J06.9 %06d.00%*s\r\n", i + 1,
                      i % 97, 40 + i, i % 30, "");
        claims += line;
    }
    write_file("CLAIMS.TXT", claims);
    return dir;
}

inline void leave_run_files(const std::string& dir) {
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT", "trace"}) unlink(name);
    if (chdir("/") == 0) rmdir(dir.c_str());
}

// The operator's key for the closing prompt, typed once the call is down (DTR dropped), as a
// person would after reading "File Transferred.", so that no abort check sees it first.
class KeyAtHangUp : public Line {
public:
    KeyAtHangUp(std::unique_ptr<Line> inner, int key_fd) : inner_(std::move(inner)), key_fd_(key_fd) {}
    void settings(Nanos at, const LineSettings& s) override { inner_->settings(at, s); }
    void control(Nanos at, bool dtr, bool rts) override {
        const char key = 'x';
        if (dtr_was_ && !dtr && write(key_fd_, &key, 1) != 1) std::perror("key");
        dtr_was_ = dtr;
        inner_->control(at, dtr, rts);
    }
    void line_break(Nanos at, bool on) override { inner_->line_break(at, on); }
    void transmit(Nanos at, uint8_t byte) override { inner_->transmit(at, byte); }
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override { return inner_->receive(until, byte, arrived); }
    uint8_t modem_status(Nanos at) override { return inner_->modem_status(at); }
    Nanos next_event(Nanos after) override { return inner_->next_event(after); }
    uint8_t initial_mcr() override { return inner_->initial_mcr(); }

private:
    std::unique_ptr<Line> inner_;
    int key_fd_;
    bool dtr_was_ = false;
};

inline double cpu_seconds() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
}  // namespace bench
