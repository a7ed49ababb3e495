// tests/linux/lines/tty_line_test.cpp — the termios line on a pseudo-terminal, and the UUCP lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/i8250.h"
#include "platform/linux/lines/tty_line.h"
#include "platform/linux/lines/uucp_lock.h"
#include "support/line_notes_text.h"

namespace {
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    std::string drain() {
        std::string got;
        char buffer[256];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
        return got;
    }
};

TEST(TtyLine, PseudoTerminalCarriesBytesAndSettingsButNoModemLines) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    notes_text();
    {
        TtyLine line(pty.slave);
        EXPECT_EQ(line.poll_descriptor(), -1) << "not opened before the program touches the port";
        EXPECT_EQ(line.initial_mcr(), MCR_DTR | MCR_RTS);
        line.settings(0, LineSettings{48, 0x1E});   // 2400 7E2
        EXPECT_GE(line.poll_descriptor(), 0);

        struct termios t{};
        // Read through the master: the line holds the slave exclusively (TIOCEXCL).
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), B2400);
        // A pseudo-terminal keeps 8 bits without parity whatever it is asked: read back, and told.
        EXPECT_EQ(t.c_cflag & (CSTOPB | CLOCAL | HUPCL | CRTSCTS), CSTOPB | CLOCAL);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

        line.control(1, true, true);
        line.line_break(2, true);
        line.line_break(3, false);
        for (uint8_t b : {uint8_t{'Z'}, uint8_t{'\r'}, uint8_t{0xFF}, uint8_t{0x00}}) line.transmit(4, b);
        EXPECT_EQ(pty.drain(), std::string("Z\r\xFF\0", 4));

        ASSERT_EQ(write(pty.master, "\x06\x15", 2), 2);
        struct pollfd ready = {line.poll_descriptor(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1);   // as the Linux machine waits for input
        uint8_t byte = 0;
        Nanos arrived = 0;
        // Two bytes in one read came at the line rate (2400 7E2), the last by the read.
        const Nanos read_at = 50 * NANOS_PER_MS, ct = character_time(LineSettings{48, 0x1E});
        ASSERT_TRUE(line.receive(read_at, &byte, &arrived));
        EXPECT_EQ(byte, 6);
        EXPECT_EQ(arrived, read_at - ct);
        ASSERT_TRUE(line.receive(read_at + 1000, &byte, &arrived));
        EXPECT_EQ(byte, 21);
        EXPECT_EQ(arrived, read_at);
        EXPECT_FALSE(line.receive(read_at + 2000, &byte, &arrived));
        // Read again only once poll() has said so, not at every look of the program.
        ASSERT_EQ(write(pty.master, "\x04", 1), 1);
        ASSERT_EQ(poll(&ready, 1, 5000), 1);
        EXPECT_FALSE(line.receive(read_at + 3000, &byte, &arrived));
        line.descriptor_readable();
        ASSERT_TRUE(line.receive(read_at + 4000, &byte, &arrived));
        EXPECT_EQ(byte, 4);
        EXPECT_EQ(arrived, read_at + 4000);
        EXPECT_EQ(line.modem_status(8), 0);
        // No modem lines: nothing to watch, and nothing to poll for.
        EXPECT_FALSE(line.polls_modem_lines());
        EXPECT_EQ(line.modem_change_descriptor(), -1);
    }
    std::string notes = notes_text();
    EXPECT_NE(notes.find("has no modem-control lines"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("has no modem-control lines"), notes.rfind("has no modem-control lines")) << "once";
    EXPECT_NE(notes.find("did not take all of 2400 7E2"), std::string::npos) << notes;
}

// Bytes drained long after they came are stamped back at the line rate from the drain, but never
// before the last read that found the device empty: they were not there then.
TEST(TtyLine, BytesDrainedLateAreNeverStampedBeforeTheLastReadThatFoundTheDeviceEmpty) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    notes_text();
    TtyLine line(pty.slave);
    const LineSettings settings{48, 0x03};   // 2400 8N1
    line.settings(0, settings);
    const Nanos ct = character_time(settings), empty_at = 5 * NANOS_PER_MS;
    uint8_t byte = 0;
    Nanos arrived = 0;
    struct pollfd ready = {line.poll_descriptor(), POLLIN, 0};
    ASSERT_EQ(write(pty.master, "A", 1), 1);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    ASSERT_TRUE(line.receive(NANOS_PER_MS, &byte, &arrived));
    line.descriptor_readable();   // a wake that finds nothing: the device read empty at empty_at
    EXPECT_FALSE(line.receive(empty_at, &byte, &arrived));

    const char late[] = "0123456789";
    const int count = sizeof late - 1;
    ASSERT_EQ(write(pty.master, late, count), count);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    line.descriptor_readable();
    const Nanos drained = empty_at + 3 * ct;   // room for three characters since the empty read
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(line.receive(drained + i, &byte, &arrived));
        EXPECT_EQ(byte, late[i]);
        EXPECT_EQ(arrived, std::max(empty_at, drained - (count - 1 - i) * ct));
    }
}

TEST(TtyLine, ADeviceThatCannotBeHadIsAPortWithNothingOnIt) {
    notes_text();
    TtyLine missing("/dev/zantcomm-no-such-device");
    EXPECT_FALSE(missing.open_now());
    EXPECT_EQ(missing.modem_status(0), 0);
    missing.transmit(0, 'A');
    uint8_t byte;
    Nanos at;
    EXPECT_FALSE(missing.receive(0, &byte, &at));

    TtyLine not_a_tty("/dev/null");
    EXPECT_FALSE(not_a_tty.open_now());

    Pty pty;
    TtyLine first(pty.slave);
    TtyLine second(pty.slave);
    EXPECT_TRUE(first.open_now());
    EXPECT_FALSE(second.open_now()) << "two programs never share a modem";

    TtyLine untouched("/dev/zantcomm-never-used");
    untouched.receive(0, &byte, &at);
    untouched.next_event(0);

    std::string notes = notes_text();
    EXPECT_NE(notes.find("cannot open /dev/zantcomm-no-such-device"), std::string::npos) << notes;
    EXPECT_NE(notes.find("/dev/null is not a serial device"), std::string::npos) << notes;
    // The UUCP lock comes before the device, where a lock folder is writable; else flock holds.
    bool told = notes.find(pty.slave + " is locked by process " + std::to_string(getpid())) != std::string::npos ||
                notes.find(pty.slave + " is in use") != std::string::npos;
    EXPECT_TRUE(told) << notes;
    EXPECT_EQ(notes.find("never-used"), std::string::npos) << "a port the program never touched says nothing";
}

// A device that takes nothing more (its far end never reads): what waits for it is bounded,
// and the port goes dead with a word, so that a run never grows without end.
TEST(TtyLine, ADeviceThatNeverDrainsIsHeldOnlySoFar) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    notes_text();
    TtyLine line(pty.slave);
    ASSERT_TRUE(line.open_now());
    for (int i = 0; i < 1024 * 1024 && line.poll_descriptor() >= 0; ++i) line.transmit(i, 'X');
    EXPECT_EQ(line.poll_descriptor(), -1) << "a megabyte nobody read is still held";
    std::string notes = notes_text();
    EXPECT_NE(notes.find(pty.slave + " took nothing of the last"), std::string::npos) << notes;
}

TEST(UucpLock, TakesReplacesStaleAndRespectsLiveOwners) {
    char dir_template[] = "/tmp/zantcomm-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const char* dirs[] = {"/zantcomm-no-such-dir", dir_template};
    const std::string lock = dir + "/LCK..ttyUSB0";
    auto plant = [&](const char* text) {
        FILE* f = std::fopen(lock.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
    };

    std::string path;
    int owner = 0;
    EXPECT_EQ(uucp_lock_take(dirs, 2, "/dev/ttyUSB0", &path, &owner), LockResult::taken);
    EXPECT_EQ(path, lock);
    FILE* f = std::fopen(lock.c_str(), "r");
    int pid = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
    std::fclose(f);
    EXPECT_EQ(pid, getpid());

    plant("    999999\n");   // no such process: stale
    EXPECT_EQ(uucp_lock_take(dirs, 2, "/dev/ttyUSB0", &path, &owner), LockResult::taken);

    plant("         1\n");   // init runs
    EXPECT_EQ(uucp_lock_take(dirs, 2, "/dev/ttyUSB0", &path, &owner), LockResult::in_use);
    EXPECT_EQ(owner, 1);

    unlink(lock.c_str());
    EXPECT_EQ(uucp_lock_take(dirs, 1, "/dev/ttyUSB0", &path, &owner), LockResult::unavailable);
    rmdir(dir_template);
}
// Named as other serial programs name it, from the device a path resolves to: a lock they
// wrote for the same device keeps this program off it, whatever name it was given.
TEST(UucpLock, NamedFromTheResolvedDevice) {
    EXPECT_EQ(uucp_lock_name("/dev/ttyUSB0"), "ttyUSB0");
    EXPECT_EQ(uucp_lock_name("/dev/pts/7"), "pts_7");
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    char dir_template[] = "/tmp/zantcomm-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string link = dir + "/modem";   // as /dev/serial/by-id/... names a device
    ASSERT_EQ(symlink(pty.slave.c_str(), link.c_str()), 0);
    const std::string name = uucp_lock_name(link);
    EXPECT_EQ(name, "pts_" + pty.slave.substr(pty.slave.rfind('/') + 1));

    // Another program's lock: the pid in ten ASCII columns and a newline.
    const std::string lock = dir + "/LCK.." + name;
    FILE* f = std::fopen(lock.c_str(), "w");
    std::fprintf(f, "%10d\n", 1);
    std::fclose(f);
    const char* dirs[] = {dir_template};
    std::string path;
    int owner = 0;
    EXPECT_EQ(uucp_lock_take(dirs, 1, link, &path, &owner), LockResult::in_use);
    EXPECT_EQ(owner, 1);
    EXPECT_EQ(uucp_lock_take(dirs, 1, pty.slave, &path, &owner), LockResult::in_use);
    unlink(lock.c_str());

    // What is no plain file under the lock's name is trusted by no one and waited on by no one.
    ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
    EXPECT_EQ(uucp_lock_take(dirs, 1, link, &path, &owner), LockResult::untrusted);
    struct stat st{};
    EXPECT_EQ(lstat(lock.c_str(), &st), 0) << "left where it was";
    unlink(lock.c_str());
    ASSERT_EQ(symlink("/etc/passwd", lock.c_str()), 0);
    EXPECT_EQ(uucp_lock_take(dirs, 1, link, &path, &owner), LockResult::untrusted);
    unlink(lock.c_str());
    unlink(link.c_str());
    rmdir(dir_template);
}
}  // namespace
