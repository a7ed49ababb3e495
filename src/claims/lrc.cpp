// src/claims/lrc.cpp — the frame's check byte, stored in the one frame and shown on the screen.
#include "claims/claims.h"
#include "screen/screen.h"

void compute_lrc() {
    record_frame.lrc = lrc_of(record_frame.data);
    console_goto(LRC_COLUMN, LRC_ROW);
    console_write_number("%03d", record_frame.lrc);
}
