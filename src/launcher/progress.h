// src/launcher/progress.h — how far a transfer is and how long it has left, from the claims
// acknowledged so far and the time they took: for the unattended log and the terminal's title.
#pragma once
#include <cstddef>

#include "platform/pc/clock.h"

// The seconds left at the rate so far; -1 while there is no rate (nothing acknowledged yet) or
// no total.
long progress_seconds_left(long acknowledged, long total, Nanos elapsed);
// "MM:SS" (minutes beyond 99 as they come); "--:--" for a negative count.
void progress_clock(long seconds, char* out, size_t size);

// "zantcomm: 12 of 3000 claims, 15:57 left" (the total "?" where not known).
void progress_title(long acknowledged, long total, long seconds_left, char* out, size_t size);
