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

// The bytes of the claims data, counted and hashed: each line, its CR and the byte after it.
struct ClaimsTally {
    uint64_t bytes;
    uint64_t hash;
};

struct ClaimsReader {
    int16_t handle;
    uint8_t chunk[CHUNK_BYTES];
    int16_t chunk_length;
    int16_t position;
    ClaimsTally checked;    // by the whole-file check before the line work
    ClaimsTally taken;      // by the records built since: the file is sent as it was checked
};
extern ClaimsReader claims_reader;

void open_claims();                      // checks the whole file, then builds the first record
int16_t next_record();                   // 0 a record built; -1 the file changed since its check (reported)
void compute_lrc();
