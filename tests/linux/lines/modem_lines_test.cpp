// tests/linux/lines/modem_lines_test.cpp — a tty's modem-control bits as the 8250's MSR bits.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "platform/i8250.h"
#include "platform/linux/lines/modem_lines.h"

namespace {
// Passes TIOCM masks to modem_lines_msr and compares the whole MSR byte, so a case fails on an
// extra bit as well as on a missing one; ~0 must still give no more than DCD, DSR and CTS.
TEST(ModemLines, EachInputLineLandsOnItsOwnMsrBit) {
    struct Case { const char* name; int lines; uint8_t msr; };
    // The combined rows show that no line depends on another: carrier and DSR without CTS give
    // MSR_DCD | MSR_DSR.
    const Case cases[] = {
        {"none", 0, 0},
        {"carrier", TIOCM_CAR, MSR_DCD},
        {"data set ready", TIOCM_DSR, MSR_DSR},
        {"clear to send", TIOCM_CTS, MSR_CTS},
        {"a ring is no level the program reads", TIOCM_RNG, 0},
        {"a ring beside the carrier", TIOCM_RNG | TIOCM_CAR, MSR_DCD},
        {"all three", TIOCM_CAR | TIOCM_DSR | TIOCM_CTS, MSR_DCD | MSR_DSR | MSR_CTS},
        {"a call up without CTS", TIOCM_CAR | TIOCM_DSR, MSR_DCD | MSR_DSR},
        {"our own outputs are no input", TIOCM_DTR | TIOCM_RTS | TIOCM_LE | TIOCM_ST | TIOCM_SR, 0},
        {"every bit", ~0, MSR_DCD | MSR_DSR | MSR_CTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modem_lines_msr(c.lines), c.msr);
    }
}
}  // namespace
