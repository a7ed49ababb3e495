// src/platform/linux/lines/modem_lines.cpp — TIOCM_* bits to MSR bits.
#include "platform/linux/lines/modem_lines.h"

#include <sys/ioctl.h>

#include "platform/i8250.h"

// Bits other than these three are dropped: CTS together with DTR gives MSR_CTS alone, and no lines
// give 0.
uint8_t modem_lines_msr(int lines) {
    return static_cast<uint8_t>(((lines & TIOCM_CTS) ? MSR_CTS : 0) | ((lines & TIOCM_DSR) ? MSR_DSR : 0) |
                                ((lines & TIOCM_CAR) ? MSR_DCD : 0));
}
