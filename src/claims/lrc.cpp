// src/claims/lrc.cpp — the frame's check byte: the XOR of its data in seven bits, kept printable.
#include "claims/claims.h"
#include "screen/screen.h"

namespace {
constexpr uint8_t SEVEN_BITS = 0x7F;
}

uint8_t lrc_of(const uint8_t* data) {
    uint8_t v = 0;
    for (int i = 0; i < FRAME_DATA_BYTES; ++i) v = static_cast<uint8_t>((data[i] ^ v) & SEVEN_BITS);
    // Never a blank or a control byte: the host must not take it for CR, ACK or NAK.
    if (v < LRC_LOWEST) v = static_cast<uint8_t>(v + LRC_LOWEST);
    return v;
}

void compute_lrc() {
    record_frame.lrc = lrc_of(record_frame.data);
    console_goto(LRC_COLUMN, LRC_ROW);
    console_write_number("%03d", record_frame.lrc);
}
