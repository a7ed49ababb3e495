// src/platform/linux/terminal/key_decoder.h — terminal key bytes to the DOS console's key bytes.
#pragma once
#include <cstdint>

#include "platform/pc/clock.h"

// A key as the DOS console gives it: one character byte, or 0 and a scan code. `length` 0:
// the terminal sent something that no PC key makes, and the program sees nothing.
struct DosKey {
    int length = 0;
    uint8_t bytes[2] = {0, 0};
};

// How long a lone ESC waits for the rest of an escape sequence.
constexpr Nanos ESC_WAIT = 25 * NANOS_PER_MS;

// Decodes the key at the start of `input`: returns how many bytes it takes (at least 1), or 0
// when the bytes may be the start of a longer sequence and `more_may_come`; called again once
// ESC_WAIT has passed with more_may_come false, it always takes at least one byte.
int decode_key(const uint8_t* input, int length, bool more_may_come, DosKey* key);
