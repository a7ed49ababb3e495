// tests/launcher/check_test.cpp — --check against a modem on a real tty: a pseudo-terminal whose
// far end answers AT, read back through the same tty line a transmission uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/launcher.h"
#include "platform/linux/lines/com_target.h"
#include "platform/linux/files/posix_files.h"
#include "support/scratch_dir.h"

namespace {
constexpr int POLL_MS = 10;

// The far end of the modem's tty: "OK" to every command line, until stopped.
struct AnsweringModem {
    int master = -1;
    std::string slave;
    std::atomic<bool> stop{false};
    std::thread thread;

    AnsweringModem() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
        thread = std::thread([this] { answer(); });
    }
    ~AnsweringModem() {
        stop = true;
        thread.join();
        if (master >= 0) close(master);
    }
    void answer() {
        std::string heard;
        while (!stop && master >= 0) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, POLL_MS) != 1) continue;
            char chunk[64];
            ssize_t got = read(master, chunk, sizeof chunk);
            if (got <= 0) {   // EIO while nobody holds the slave open
                poll(nullptr, 0, POLL_MS);
                continue;
            }
            heard.append(chunk, static_cast<size_t>(got));
            if (heard.find('\r') == std::string::npos) continue;
            const char ok[] = "\r\nOK\r\n";
            (void)!write(master, ok, sizeof ok - 1);
            heard.clear();
        }
    }
};

struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
    ~InFolder() { std::filesystem::current_path(before); }
};

TEST(Check, AModemOnATtyIsOpenedLockedAndAnswersAT) {
    ScratchDir dir;
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT"})
        std::filesystem::copy_file(source_dir() + "/examples/demo/" + name, dir.file(name));
    AnsweringModem modem;
    ASSERT_FALSE(modem.slave.empty());

    ComPorts ports;
    ports.text[0] = modem.slave;
    ports.device[0] = true;
    ports.open = [&](int, const DayClock&, std::string* error) {
        return open_linux_line(ComTarget{TargetKind::device, modem.slave}, LineOptions{}, error);
    };
    PosixFiles files;
    InFolder in(dir.path());
    testing::internal::CaptureStdout();
    int status = run_check(files, ports);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 0) << out;
    const std::string port = "COM1 (" + modem.slave + "): ";
    EXPECT_NE(out.find("ok    " + port + "opened and locked"), std::string::npos) << out;
    EXPECT_NE(out.find("ok    " + port + "the modem answered \"OK\" to AT"), std::string::npos) << out;
    EXPECT_NE(out.find("check: all well"), std::string::npos) << out;
}
}  // namespace
