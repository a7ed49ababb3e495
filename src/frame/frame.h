// src/frame/frame.h — the record frame as it crosses the line, and its check byte: one
// definition for the program, the simulated carrier and the carrier's receiver.
#pragma once
#include <cstdint>

constexpr int FRAME_DATA_BYTES = 110;          // the claims line, filled out with blanks
constexpr int FRAME_LRC_AT = FRAME_DATA_BYTES; // then the check byte
constexpr int FRAME_BYTES = 112;               // then the CR that closes the frame
constexpr uint8_t FRAME_TERMINATOR = 13;
constexpr uint8_t LRC_LOWEST = 33;

uint8_t lrc_of(const uint8_t* data);     // the LRC of FRAME_DATA_BYTES bytes
bool frame_good(const uint8_t* frame);   // FRAME_BYTES bytes: the right LRC, then the CR
