// tests/linux/lines/com_target_test.cpp — what the launcher's TARGET texts name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/lines/com_target.h"
#include "support/line_notes_text.h"

namespace {
TEST(ComTarget, Texts) {
    struct Case { std::string text; bool ok; TargetKind kind; std::string address; };
    const std::vector<Case> cases = {
        {"/dev/ttyUSB0", true, TargetKind::device, "/dev/ttyUSB0"},
        {"rfc2217://localhost:7000", true, TargetKind::rfc2217, "localhost:7000"},
        {"rfc2217://10.0.0.5:2217", true, TargetKind::rfc2217, "10.0.0.5:2217"},
        {"rfc2217://[::1]:7000", true, TargetKind::rfc2217, "[::1]:7000"},
        {"rfc2217://[fe80::1%eth0]:65535", true, TargetKind::rfc2217, "[fe80::1%eth0]:65535"},
        {"sim", true, TargetKind::sim, ""},
        {"sim:noisy", true, TargetKind::sim, "noisy"},
        {"simulator", true, TargetKind::device, "simulator"},   // a device that happens to be named so
        {"modem", true, TargetKind::modem, ""},
        {"tcp://127.0.0.1:7000", true, TargetKind::tcp, "127.0.0.1:7000"},
        {"tls://[::1]:443", true, TargetKind::tls, "[::1]:443"},
        {"tls://carrier.example:443", true, TargetKind::tls, "carrier.example:443"},
        {"tls://carrier.example", false, TargetKind::tls, ""},
        {"tcp://host:0", false, TargetKind::tcp, ""},
        {"tls://[::1:443", false, TargetKind::tls, ""},
        {"./odd://name", true, TargetKind::device, "./odd://name"},   // a path, not a scheme
        {"rfc2217://localhost", false, TargetKind::rfc2217, ""},
        {"rfc2217://:7000", false, TargetKind::rfc2217, ""},
        {"rfc2217://host:99999", false, TargetKind::rfc2217, ""},
        {"rfc2217://host:0", false, TargetKind::rfc2217, ""},
        {"rfc2217://h:+23", false, TargetKind::rfc2217, ""},
        {"rfc2217://h: 23", false, TargetKind::rfc2217, ""},
        {"rfc2217://h:0000023", false, TargetKind::rfc2217, ""},
        {"rfc2217://a:b:23", false, TargetKind::rfc2217, ""},
        {"rfc2217://::1:23", false, TargetKind::rfc2217, ""},
        {"rfc2217://[::1]23", false, TargetKind::rfc2217, ""},
        {"rfc2217://[]:23", false, TargetKind::rfc2217, ""},
        {"rfc2217://host:port", false, TargetKind::rfc2217, ""},
        {"rfc2217://us@host:23", false, TargetKind::rfc2217, ""},
        {"RFC2217://h:1", false, TargetKind::device, ""},   // schemes are lower case
        {"foo://x", false, TargetKind::device, ""},
        {"", false, TargetKind::device, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComTarget target;
        std::string error;
        ASSERT_EQ(parse_com_target(c.text, &target, &error), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(target.kind, c.kind);
        EXPECT_EQ(target.address, c.address);
    }
    std::string error;
    ComTarget target;
    parse_com_target("foo://x", &target, &error);
    EXPECT_NE(error.find("unknown scheme 'foo'"), std::string::npos) << error;
}

TEST(ComTarget, HostAndPortApart) {
    std::string host, port;
    ASSERT_TRUE(split_host_port("[::1]:7000", &host, &port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "7000");
    ASSERT_TRUE(split_host_port("modems.example:23", &host, &port));
    EXPECT_EQ(host, "modems.example");
    EXPECT_EQ(port, "23");
}

// The program's own terminal would have the modem dialogue typed onto the screen.
TEST(ComTarget, OwnTerminalIsNoComPort) {
    std::string reason;
    EXPECT_TRUE(device_is_own_terminal("/dev/tty", &reason));
    EXPECT_FALSE(device_is_own_terminal("/dev/zantcomm-no-such-device", &reason));

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    EXPECT_FALSE(device_is_own_terminal(slave, &reason)) << "a terminal that is not ours is a port";
    int saved_out = dup(STDOUT_FILENO);
    int slave_fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_fd, 0);
    dup2(slave_fd, STDOUT_FILENO);
    bool taken = device_is_own_terminal(slave, &reason);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(slave_fd);
    close(master);
    EXPECT_TRUE(taken);
    EXPECT_NE(reason.find("standard output"), std::string::npos) << reason;

    // The PC's own port when it is this terminal (a serial console): a port with nothing on it.
    notes_text();
    ComTarget own{TargetKind::device, "/dev/tty"};
    std::string error;
    std::unique_ptr<Line> line = open_linux_line(own, LineOptions{}, &error);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(notes_text().find("/dev/tty is this program's own terminal"), std::string::npos);
}

// The controlling terminal by its own name (/dev/pts/N), though neither standard input nor
// output: in a new session whose terminal is a fresh pseudo-terminal.
TEST(ComTarget, TheControllingTerminalByItsNameIsNoComPort) {
    const std::string style = testing::FLAGS_gtest_death_test_style;
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto in_own_session = []() {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) _exit(2);
        const std::string slave = ptsname(master);
        if (open(slave.c_str(), O_RDWR) < 0) _exit(3);   // the session's terminal from now on
        std::string reason;
        bool taken = device_is_own_terminal(slave, &reason);
        _exit(taken && reason == slave + " is this program's own terminal" ? 0 : 1);
    };
    EXPECT_EXIT(in_own_session(), testing::ExitedWithCode(0), "");
    testing::FLAGS_gtest_death_test_style = style;
}
}  // namespace
