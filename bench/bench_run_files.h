// bench/bench_run_files.h — what the whole-run benchmarks share: a scratch directory with the
// run files and the operator's key at hang-up.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/pc/line.h"
#include "run_files.h"

namespace bench {
// Into a fresh directory under /tmp, the run files of run_files.h. Returns the directory, to be
// given to leave_run_files().
inline std::string enter_run_files(const char* baud, int records) {
    char dir[] = "/tmp/zantcomm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::perror("bench directory");
        std::exit(1);
    }
    bench_write_run_files(records, baud);
    return dir;
}

inline void leave_run_files(const std::string& dir) {
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT", "trace"}) unlink(name);
    if (chdir("/") == 0) rmdir(dir.c_str());
}

// The operator's key for the closing prompt, typed once the call is down (DTR dropped), as a
// person would after reading "File Transferred.", so that no abort check sees it first.
class KeyAtHangUp : public ForwardingLine {
public:
    KeyAtHangUp(std::unique_ptr<Line> inner, int key_fd)
        : ForwardingLine(inner.get()), inner_(std::move(inner)), key_fd_(key_fd) {}
    void control(Nanos at, bool dtr, bool rts) override {
        const char key = 'x';
        if (dtr_was_ && !dtr && write(key_fd_, &key, 1) != 1) std::perror("key");
        dtr_was_ = dtr;
        inner_->control(at, dtr, rts);
    }

private:
    std::unique_ptr<Line> inner_;
    int key_fd_;
    bool dtr_was_ = false;
};
}  // namespace bench
