// src/platform/linux/lines/termios_settings.h — the 8250's speed and format as termios flags: raw,
// no flow control, CLOCAL (the program watches DCD itself), HUPCL off (DTR stays as left).
#pragma once
#include <termios.h>

#include <cstdint>

#include "platform/pc/line.h"

// The standard speed nearest to a baud rate; never B0, which a tty takes as a hang-up.
speed_t termios_speed_for(uint32_t baud);
uint32_t termios_baud_of(speed_t speed);           // 0 for a speed this table does not hold

// `t` made raw and shaped by `s`; whatever else it held (the driver's own bits) stays.
void termios_apply(const LineSettings& s, struct termios* t);

// Whether the driver took what was asked: speed, size, parity, stop bits, CLOCAL, no flow control.
bool termios_matches(const struct termios& wanted, const struct termios& got);
