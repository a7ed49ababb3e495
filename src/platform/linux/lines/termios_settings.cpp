// src/platform/linux/lines/termios_settings.cpp — LCR values to termios flags.
#include "platform/linux/lines/termios_settings.h"

#include <cstdlib>

#include "platform/i8250.h"

namespace {
// Maps the 8250's divisor and format onto termios flags, and compares two such structs. One table
// serves both directions between baud rates and speed constants. Only the caller's struct changes
// here; no tty is touched.
struct SpeedEntry { uint32_t baud; speed_t speed; };

constexpr SpeedEntry SPEEDS[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

constexpr tcflag_t FORMAT_BITS = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
}  // namespace

speed_t termios_speed_for(uint32_t baud) {
    const SpeedEntry* best = &SPEEDS[0];
    // The strict comparison leaves a tie with the earlier, slower entry: 28800 is 9600 from both
    // 19200 and 38400, and gives B19200.
    for (const SpeedEntry& e : SPEEDS)
        if (std::labs(static_cast<long>(e.baud) - static_cast<long>(baud)) <
            std::labs(static_cast<long>(best->baud) - static_cast<long>(baud)))
            best = &e;
    return best->speed;
}

uint32_t termios_baud_of(speed_t speed) {
    for (const SpeedEntry& e : SPEEDS)
        if (e.speed == speed) return e.baud;
    return 0;
}

void termios_apply(const LineSettings& s, struct termios* t) {
    // Must come first: it sets CS8, which would overwrite the chosen size.
    cfmakeraw(t);
    t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // CS8 fills the whole CSIZE mask, so a smaller size ORed in without this clearing would be
    // lost.
    t->c_cflag &= ~(FORMAT_BITS | CRTSCTS | HUPCL);
    // Data bits must be 5 to 8; 7 gives index 2, CS7.
    t->c_cflag |= CLOCAL | CREAD | SIZES[line_data_bits(s.format) - 5];
    if (line_stop_bits(s.format) == 2) t->c_cflag |= CSTOPB;
    if (line_parity_enabled(s.format)) {
        t->c_cflag |= PARENB;
        // With stick parity the 8250's even bit means space and its absence mark, as PARODD does.
        if (s.format & LCR_STICK) t->c_cflag |= CMSPAR;
        if (!line_parity_even(s.format)) t->c_cflag |= PARODD;
    }
    // With both zero, a read returns at once, even with no bytes.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    speed_t speed = termios_speed_for(line_baud(s.divisor));
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

// tcsetattr reports success if any one change took, so only a comparison shows a partial refusal.
bool termios_matches(const struct termios& wanted, const struct termios& got) {
    constexpr tcflag_t CHECKED = FORMAT_BITS | CRTSCTS | CLOCAL | HUPCL;
    return (wanted.c_cflag & CHECKED) == (got.c_cflag & CHECKED) &&
           cfgetospeed(&wanted) == cfgetospeed(&got) && cfgetispeed(&wanted) == cfgetispeed(&got) &&
           (wanted.c_iflag & (IXON | IXOFF)) == (got.c_iflag & (IXON | IXOFF));
}
