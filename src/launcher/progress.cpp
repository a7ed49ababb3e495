// src/launcher/progress.cpp — the estimate and its clock text.
#include "launcher/progress.h"

#include <cstdio>

// Extrapolates the average time per acknowledged claim over the claims still to go; progress_title
// sends the result through progress_clock, where a negative count means no estimate.
long progress_seconds_left(long acknowledged, long total, Nanos elapsed) {
    if (acknowledged <= 0 || total < acknowledged || elapsed < 0) return -1;
    double per_claim = static_cast<double>(elapsed) / NANOS_PER_SECOND / static_cast<double>(acknowledged);
    // Adding 0.5 before the cast rounds to the nearest second: 3 of 10 claims in 5 s gives 1.667 *
    // 7 = 11.67, so 12.
    return static_cast<long>(per_claim * static_cast<double>(total - acknowledged) + 0.5);
}

void progress_clock(long seconds, char* out, size_t size) {
    if (seconds < 0) {
        std::snprintf(out, size, "--:--");
        return;
    }
    std::snprintf(out, size, "%02ld:%02ld", seconds / 60, seconds % 60);
}

void progress_title(long acknowledged, long total, long seconds_left, char* out, size_t size) {
    char left[24], of[24] = "?";
    progress_clock(seconds_left, left, sizeof left);
    if (total >= 0) std::snprintf(of, sizeof of, "%ld", total);
    std::snprintf(out, size, "zantcomm: %ld of %s claims, %s left", acknowledged, of, left);
}
