// tests/linux/lines/termios_settings_test.cpp — the 8250's LCR values as termios flags.
#include <gtest/gtest.h>

#include "platform/i8250.h"
#include "platform/linux/lines/termios_settings.h"

namespace {
// Checks how an 8250's divisor and LCR format bits become termios flags, and how settings read
// back from a device are compared with those asked for. Each table row goes through termios_apply
// on a termios already holding unwanted flags, and the result is checked flag by flag. The second
// test alters a copy of an applied termios and asks termios_matches whether the difference counts.
// The last covers the speed lookups, mostly at their limits.
struct Case {
    const char* name;
    uint16_t divisor;
    uint8_t format;
    speed_t speed;
    tcflag_t size;
    bool stop2, parity, odd, stick;
};

TEST(TermiosSettings, FromLcrValues) {
    // The divisor divides 115200, so 12 gives 9600. In 0x1E the low two bits (10) mean 7 data
    // bits, and the next three set two stop bits, parity and even.
    const Case cases[] = {
        {"9600 8N1", 12, 0x03, B9600, CS8, false, false, false, false},
        {"2400 7E2", 48, 0x1E, B2400, CS7, true, true, false, false},
        {"300 7E1", 384, 0x1A, B300, CS7, false, true, false, false},
        {"1200 7O1", 96, 0x0A, B1200, CS7, false, true, true, false},
        {"4800 8O2", 24, 0x0F, B4800, CS8, true, true, true, false},
        {"19200 5N1", 6, 0x00, B19200, CS5, false, false, false, false},
        {"mark parity", 12, 0x2B, B9600, CS8, false, true, true, true},
        {"space parity", 12, 0x3B, B9600, CS8, false, true, false, true},
        {"a divisor between speeds takes the nearest", 13, 0x03, B9600, CS8, false, false, false, false},
        {"divisor 0 is the slowest, never a hang-up", 0, 0x03, B50, CS8, false, false, false, false},
        {"the break bit changes nothing", 12, 0x03 | 0x40, B9600, CS8, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct termios t{};
        // CSTOPB and PARENB start set, so rows expecting them off prove that they are cleared.
        t.c_cflag = HUPCL | CRTSCTS | CSTOPB | PARENB;   // what a driver may have left
        t.c_iflag = IXON | IXOFF | ICRNL;
        t.c_lflag = ICANON | ECHO | ISIG;
        // The mask is applied here, so termios_apply sees only bits within LCR_FORMAT.
        termios_apply(LineSettings{c.divisor, static_cast<uint8_t>(c.format & LCR_FORMAT)}, &t);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop2);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.stick);
        // Raw, no flow control, carrier ignored by the driver, DTR left as it is at close.
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(t.c_cflag & (HUPCL | CRTSCTS), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST(TermiosSettings, ReadBackComparesWhatMatters) {
    struct termios wanted{};
    termios_apply(LineSettings{48, 0x1E}, &wanted);
    struct termios got = wanted;
    got.c_lflag |= IEXTEN;            // not ours to care about
    EXPECT_TRUE(termios_matches(wanted, got));
    got.c_cflag |= HUPCL;             // a driver that put back hang-up on close
    EXPECT_FALSE(termios_matches(wanted, got));
    // Starting afresh from wanted leaves the speed as the only difference in the next check.
    got = wanted;
    cfsetospeed(&got, B9600);         // a driver that refused the speed
    EXPECT_FALSE(termios_matches(wanted, got));
    got = wanted;
    got.c_cflag &= ~PARENB;           // a pseudo-terminal that drops parity
    EXPECT_FALSE(termios_matches(wanted, got));
}

TEST(TermiosSettings, SpeedTable) {
    EXPECT_EQ(termios_speed_for(300), B300);
    // B0 means hang up in termios, so a rate of 0 must give the lowest real speed instead.
    EXPECT_EQ(termios_speed_for(0), B50);
    EXPECT_EQ(termios_speed_for(1000000), B115200);
    EXPECT_EQ(termios_baud_of(B2400), 2400u);
    EXPECT_EQ(termios_baud_of(B0), 0u);
}
}  // namespace
