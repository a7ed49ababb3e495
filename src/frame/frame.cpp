// src/frame/frame.cpp — the frame's check byte: the XOR of its data in seven bits, kept printable.
#include "frame/frame.h"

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

bool frame_good(const uint8_t* frame) {
    return frame[FRAME_BYTES - 1] == FRAME_TERMINATOR && frame[FRAME_LRC_AT] == lrc_of(frame);
}
