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

// The claims format byte by byte, as the whole-file check reads it before the line work: every
// line at most 110 bytes, every CR followed by LF or the end mark, the last line ended. The
// launcher's survey of a file reads it the same way.
enum ClaimsCheckState : uint8_t { CHECK_IN_LINE, CHECK_AFTER_CR, CHECK_AFTER_CR_LF };
struct ClaimsCheck {
    ClaimsCheckState state;
    int16_t length;      // of the line so far
    uint8_t last;        // the last data byte taken
    int32_t lines;       // ended by their CR so far
    ClaimsTally tally;   // of the bytes a transfer takes
};
constexpr uint8_t CLAIMS_CHECK_PASSED = 0;      // the data end well (message 0 never refuses)
constexpr uint8_t CLAIMS_CHECK_GOES_ON = 0xFF;  // no message has this number
void claims_check_start(ClaimsCheck* check);
uint8_t claims_check_byte(ClaimsCheck* check, uint8_t byte);   // GOES_ON, PASSED, or the refusing message
uint8_t claims_check_end(const ClaimsCheck* check);            // at the file's end: PASSED or the message

void open_claims();                      // checks the whole file, then builds the first record
int16_t next_record();                   // 0 a record built; -1 the file changed since its check (reported)
void compute_lrc();
