// src/platform/modem/modem_internal.h — the modem's constants and registers, shared by its two files.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/pc/clock.h"

namespace modem_detail {
constexpr int S_RINGS_TO_ANSWER = 0;
constexpr int S_ESCAPE_CHAR = 2;
constexpr int S_LINE_END = 3;
constexpr int S_LINE_FEED = 4;
constexpr int S_BACKSPACE = 5;
constexpr int S_CARRIER_WAIT = 7;     // seconds from the dial to giving up
constexpr int S_GUARD_TIME = 12;      // fiftieths of a second around the escape
constexpr Nanos S12_UNIT = 20 * NANOS_PER_MS;
constexpr int ESCAPE_COUNT = 3;
constexpr int ESCAPE_CHAR_MAX = 127;  // S2 above this turns the escape off
constexpr size_t COMMAND_LINE_MAX = 40;
constexpr int S_VALUE_MAX = 255;

void default_registers(uint8_t* s);
}  // namespace modem_detail
