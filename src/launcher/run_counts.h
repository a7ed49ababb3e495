// src/launcher/run_counts.h — the run's acknowledgements, NAKs and invalid answers as the launcher
// counts them while the run goes: for the summary line, the report and anything that shows
// progress. The program's own counts cannot be summed: its NAK count is reset between claims
// without a redraw, and its ACK count is a signed 16-bit number that wraps past 32,767.
#pragma once
#include <cstdint>

#include "driver/driver.h"
#include "platform/pc/video.h"

struct RunCounts {
    long acknowledged = 0;
    long naks = 0;
    long invalid_answers = 0;
};

class CountWatch {
public:
    // At every store into video memory, with the program's records as they stand then. It never
    // allocates: it runs inside the run.
    void stored(uint16_t offset, const VideoMemory& video, const TransmissionState& state);
    const RunCounts& counts() const { return counts_; }

private:
    RunCounts counts_;
    // The window's start draws each field once, from the program's -1 to 0: not a count.
    bool ack_field_drawn_ = false, nak_field_drawn_ = false;
    int last_invalid_count_ = 0;
};
