// src/platform/pc/line.cpp — what the 8250's line-control bits mean on the wire.
#include "platform/pc/line.h"

#include "platform/i8250.h"

namespace {
constexpr int START_BITS = 1;
// The 8250 counts its divisor down from the latch: 0 behaves as 65536.
constexpr int64_t DIVISOR_ZERO_AS = 65536;
}  // namespace

int line_data_bits(uint8_t format) { return 5 + (format & LCR_WORD_LENGTH); }

// Two stop bits, except at 5 data bits where the chip sends one and a half; rounded up here.
int line_stop_bits(uint8_t format) { return (format & LCR_STOP_BITS) ? 2 : 1; }

bool line_parity_enabled(uint8_t format) { return (format & LCR_PARITY) != 0; }

bool line_parity_even(uint8_t format) { return line_parity_enabled(format) && (format & LCR_EVEN_PARITY) != 0; }

uint32_t line_baud(uint16_t divisor) { return divisor == 0 ? 0 : UART_CLOCK_BAUD / divisor; }

Nanos character_time(const LineSettings& s) {
    int64_t bits = START_BITS + line_data_bits(s.format) + (line_parity_enabled(s.format) ? 1 : 0) +
                   line_stop_bits(s.format);
    int64_t divisor = s.divisor == 0 ? DIVISOR_ZERO_AS : s.divisor;
    return bits * divisor * NANOS_PER_SECOND / UART_CLOCK_BAUD;
}
