// src/platform/linux/lines/modem_lines.h — a tty's modem-control bits (TIOCM_*) as the 8250 shows
// them in MSR. One wrong bit here is "No response from carrier" on every real modem.
#pragma once
#include <cstdint>

// CTS, DSR and DCD where MSR keeps them; a ring is no level the program reads, as on RFC 2217.
uint8_t modem_lines_msr(int lines);
