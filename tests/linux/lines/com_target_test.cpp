// tests/linux/lines/com_target_test.cpp — what the launcher's TARGET texts name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/lines/com_target.h"
#include "support/line_notes_text.h"
#include "support/scratch_dir.h"

namespace {
// Checks how a target text becomes a kind and an address, and which device paths must not be used
// as a modem port. The parsing tests need no devices; the terminal and console tests make
// pseudo-terminals, so that the answer turns on which device a path reaches. Each of these two
// checks is first called directly and then met again through open_linux_line, which still returns
// a line for a refused port and leaves the reason in the notes. State of the whole process, such
// as standard output or the death-test style, is saved before a test changes it and put back
// afterwards.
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
        // Fresh for each case, so that an address or error left by the case before cannot make
        // this one pass.
        ComTarget target;
        std::string error;
        // An ASSERT leaves the whole test, so the first case with the wrong answer stops the ones
        // after it.
        ASSERT_EQ(parse_com_target(c.text, &target, &error), c.ok);
        // A refused text only has to give some error: the kind and address columns of its row are
        // not compared.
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
    // The brackets come off here, though parse_com_target keeps them in the address: "[::1]:7000"
    // splits into "::1" and "7000". The port stays text.
    ASSERT_TRUE(split_host_port("[::1]:7000", &host, &port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "7000");
    // The same two strings are passed again, so the split must replace what they held; appending
    // would give "::1modems.example".
    ASSERT_TRUE(split_host_port("modems.example:23", &host, &port));
    EXPECT_EQ(host, "modems.example");
    EXPECT_EQ(port, "23");
}

// The program's own terminal would have the modem dialogue typed onto the screen.
TEST(ComTarget, OwnTerminalIsNoComPort) {
    std::string reason;
    EXPECT_TRUE(device_is_own_terminal("/dev/tty", &reason));
    // A path that does not exist must answer no, not count as our terminal merely because it
    // cannot be examined.
    EXPECT_FALSE(device_is_own_terminal("/dev/zantcomm-no-such-device", &reason));

    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal, which
    // would spoil the "not ours" check below. The slave side cannot be opened until unlockpt has
    // run.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string because ptsname returns a static buffer that its next call overwrites.
    const std::string slave = ptsname(master);
    EXPECT_FALSE(device_is_own_terminal(slave, &reason)) << "a terminal that is not ours is a port";
    // Keeps the real standard output. The slave takes its place for just the one call below, and
    // the result is judged after the restore, so that a failure message does not vanish into the
    // pseudo-terminal.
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
    // The same path was refused a moment ago for no reason at all, so the text must say which
    // descriptor made it ours.
    EXPECT_NE(reason.find("standard output"), std::string::npos) << reason;

    // The PC's own port when it is this terminal (a serial console): a port with nothing on it.
    notes_text();
    ComTarget own{TargetKind::device, "/dev/tty"};
    std::string error;
    std::unique_ptr<Line> line = open_linux_line(own, LineOptions{}, &error);
    // A refused port is no failure to open: the caller gets a line object, and only the notes tell
    // why nothing is on it.
    ASSERT_NE(line, nullptr);
    EXPECT_NE(notes_text().find("/dev/tty is this program's own terminal"), std::string::npos);
}

// A pseudo-terminal stands in for the console: the kernel's lists are files the test writes.
struct FakeConsole {
    // Kept open as long as the object lives, since the slave's /dev/pts entry goes away once the
    // master is closed.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    std::string pty;                     // /dev/pts/N
    std::string name;                    // pts/N, as the kernel's lists would name it
    std::string number;                  // MAJOR:MINOR
    ScratchDir dir;
    ConsoleSources sources;
    FakeConsole() {
        // On failure pty stays empty, and the test asserts on that before it uses anything else.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        pty = ptsname(master);
        // Drops the "/dev/" prefix: "/dev/pts/3" becomes "pts/3".
        name = pty.substr(std::string("/dev/").size());
        struct stat st{};
        stat(pty.c_str(), &st);
        // st_rdev is the number of the device the node stands for; st_dev would be that of the
        // file system holding it. A slave with major 136 and minor 3 gives "136:3".
        number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        sources.consoles = dir.file("consoles");
        sources.active = dir.file("active");
        sources.devices = "/dev";
        write("consoles", "");
        write("active", "");
    }
    ~FakeConsole() { close(master); }
    // The temporary stream truncates the file, and closes it at the end of the statement, so the
    // text is on disk before a check reads it.
    void write(const std::string& file, const std::string& text) { std::ofstream(dir.file(file)) << text; }
};

TEST(ComTarget, TheSystemConsoleIsNeverAModem) {
    FakeConsole fake;
    ASSERT_FALSE(fake.pty.empty());
    // Two ways to the same device by another name: "modem" is a link given as the path to check,
    // while dev/ttyS9 lets an active console called "ttyS9" lead to the pseudo-terminal once
    // devices points at dev.
    ASSERT_EQ(symlink(fake.pty.c_str(), fake.dir.file("modem").c_str()), 0);
    ASSERT_EQ(mkdir(fake.dir.file("dev").c_str(), 0700), 0);
    ASSERT_EQ(symlink(fake.pty.c_str(), fake.dir.file("dev/ttyS9").c_str()), 0);
    struct Case {
        const char* name;
        std::string consoles, active, devices, path;
        bool console;
    };
    // Each row leaves one way to a match. The by-name rows carry the number 0:0, so the number
    // cannot help; the by-number row looks for devices in /nowhere, so the name cannot. The last
    // row lists the terminal in every way but asks about a regular file, which must still answer
    // no.
    const Case cases[] = {
        {"nothing lists it", "tty0 -WU (EC p ) 4:0\n", "tty0", "/dev", fake.pty, false},
        {"listed in /proc/consoles by name", fake.name + " -W- (EC p a) 0:0\n", "", "/dev", fake.pty, true},
        {"listed by its device number alone", "ttyS9 -W- (EC p a) " + fake.number + "\n", "", "/nowhere", fake.pty, true},
        {"named active, through a link of the devices", "", "tty0 ttyS9", fake.dir.file("dev"), fake.pty, true},
        {"the path given a link to it", fake.name + " -W- (EC p a) 0:0\n", "", "/dev", fake.dir.file("modem"), true},
        {"the real /dev/console", "", "", "/dev", "/dev/console", true},
        {"not a device", fake.name + " -W- (EC p a) " + fake.number + "\n", fake.name, "/dev", fake.dir.file("consoles"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st{};
        // The row holds only where /dev/console is the real one, character device 5:1. In a
        // container it may be absent or be another terminal, and the row is skipped.
        if (c.path == "/dev/console" && (stat(c.path.c_str(), &st) != 0 || st.st_rdev != makedev(5, 1))) continue;
        fake.write("consoles", c.consoles);
        fake.write("active", c.active);
        fake.sources.devices = c.devices;
        std::string reason;
        EXPECT_EQ(device_is_system_console(c.path, &reason, fake.sources), c.console) << reason;
        if (c.console) {
            // The reason uses the path as it was given, so a link is reported under the link's
            // name, not its target's.
            EXPECT_NE(reason.find(c.path + " is a system console"), std::string::npos) << reason;
        }
    }

    // The PC's own port when it is the console: opened, it has nothing attached, and says why.
    fake.write("consoles", fake.name + " -W- (EC p a) " + fake.number + "\n");
    // The loop's last row left its own text and directory in the sources, so both are set again
    // here.
    fake.sources.devices = "/dev";
    notes_text();
    LineOptions options;
    // The fake lists reach the opener through its options; the machine's real lists would not name
    // this pseudo-terminal.
    options.consoles = fake.sources;
    std::string error;
    std::unique_ptr<Line> line = open_linux_line(ComTarget{TargetKind::device, fake.pty}, options, &error);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(dynamic_cast<NullLine*>(line.get()), nullptr) << "never opened";
    EXPECT_NE(notes_text().find(fake.pty + " is a system console"), std::string::npos);
}

// The controlling terminal by its own name (/dev/pts/N), though neither standard input nor
// output: in a new session whose terminal is a fresh pseudo-terminal.
TEST(ComTarget, TheControllingTerminalByItsNameIsNoComPort) {
    const std::string style = testing::FLAGS_gtest_death_test_style;
    // This style runs the child by executing the test binary afresh instead of going on from a
    // bare fork. The flag is global, so the old value is put back at the end.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Runs in the child alone and reports by exit code: 2 for no pseudo-terminal or session, 3 for
    // a slave that will not open, 1 for a wrong answer, 0 for success.
    auto in_own_session = []() {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) _exit(2);
        const std::string slave = ptsname(master);
        // No O_NOCTTY this time: a session leader without a terminal gets the first one it opens
        // as its controlling terminal. The setsid above must therefore come first.
        if (open(slave.c_str(), O_RDWR) < 0) _exit(3);   // the session's terminal from now on
        std::string reason;
        bool taken = device_is_own_terminal(slave, &reason);
        // The whole reason is compared, so a match through standard input or output, worded
        // differently, would not pass.
        _exit(taken && reason == slave + " is this program's own terminal" ? 0 : 1);
    };
    EXPECT_EXIT(in_own_session(), testing::ExitedWithCode(0), "");
    testing::FLAGS_gtest_death_test_style = style;
}
}  // namespace
