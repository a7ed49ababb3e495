// src/claims/claims.h — the claims file, line by line, into the one 112-byte record frame.
#pragma once
#include <cstdint>

#include "frame/frame.h"

constexpr int CHUNK_BYTES = 512;
constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint8_t CTRL_Z = 26;
constexpr uint8_t BLANK = 32;
constexpr int LRC_COLUMN = 41;
constexpr int LRC_ROW = 8;

struct RecordFrame {
    uint8_t data[FRAME_DATA_BYTES];
    uint8_t lrc;
    uint8_t terminator;
};
static_assert(sizeof(RecordFrame) == FRAME_BYTES, "a frame is 112 bytes on the wire");
extern RecordFrame record_frame;

struct ClaimsReader {
    int16_t handle;
    uint8_t chunk[CHUNK_BYTES];
    int16_t chunk_length;
    int16_t position;
};
extern ClaimsReader claims_reader;

void open_claims();
int16_t next_record();                   // 0 a record built; -1 a line refused (reported)
void compute_lrc();
