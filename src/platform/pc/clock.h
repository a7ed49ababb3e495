// src/platform/pc/clock.h — machine time, and the BIOS tick count derived from the time of day.
#pragma once
#include <cstdint>

using Nanos = int64_t;                       // nanoseconds since the machine started
constexpr Nanos NANOS_PER_US = 1000;
constexpr Nanos NANOS_PER_MS = 1000000;
constexpr Nanos NANOS_PER_SECOND = 1000000000;
constexpr Nanos NANOS_PER_DAY = 86400 * NANOS_PER_SECOND;
constexpr Nanos NEVER = INT64_MAX;

// The PIT runs at 1193182 Hz and the BIOS counts every 65536th of its pulses.
constexpr int64_t PIT_HZ = 1193182;
constexpr int64_t PIT_PULSES_PER_TICK = 65536;

// The count since midnight at a time of day (0 <= day_ns < NANOS_PER_DAY).
inline int64_t ticks_at(Nanos day_ns) {
    return (day_ns / NANOS_PER_US) * PIT_HZ / (PIT_PULSES_PER_TICK * 1000000);
}

// The first time of day at which the count exceeds ticks_at(day_ns); the day's end at the last tick.
inline Nanos next_tick_at(Nanos day_ns) {
    int64_t next = ticks_at(day_ns) + 1;
    int64_t us = (next * PIT_PULSES_PER_TICK * 1000000 + PIT_HZ - 1) / PIT_HZ;
    Nanos at = us * NANOS_PER_US;
    return at < NANOS_PER_DAY ? at : NANOS_PER_DAY;
}

// A day's clock: machine time plus the time of day at which the machine started.
struct DayClock {
    Nanos start_of_day = 0;
    Nanos day_time(Nanos now) const { return (start_of_day + now) % NANOS_PER_DAY; }
    uint16_t tick_word(Nanos now) const { return static_cast<uint16_t>(ticks_at(day_time(now))); }
    Nanos next_tick(Nanos now) const { return now + (next_tick_at(day_time(now)) - day_time(now)); }
};
