// src/launcher/claims_survey.h — the claims file as the program will take it, read once through
// the same DOS names: how many claims it sends, the first line it refuses, and the file's size
// and SHA-256 for the record. For --check and the end-of-run summary and report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "claims/claims.h"
#include "platform/pc/dos_files.h"

// Lines fed byte by byte, by the rules the program checks the whole file with before it dials:
// each line at most 110 bytes, ended by CR LF (or CR and the end mark); the data end at a
// Ctrl-Z after a line's CR or CR LF, or where the file ends after one; anything else refuses
// the file, and nothing of it is sent.
class ClaimsLines {
public:
    ClaimsLines() { claims_check_start(&check_); }
    void feed(const uint8_t* bytes, size_t count);
    void finish();                       // the file has ended

    int claims() const { return check_.lines; }          // the lines, up to a refusal
    int refused_line() const { return refused_line_; }   // 1-based; 0: none refused
    uint8_t refusal() const { return refusal_; }         // the program's message; 0: none
    bool ended() const { return ended_; }

private:
    void settle(uint8_t result);

    ClaimsCheck check_;                  // the program's own check, byte by byte
    bool ended_ = false;
    int refused_line_ = 0;
    uint8_t refusal_ = 0;
};

struct ClaimsSurvey {
    bool read = false;                   // false: `problem` says why
    std::string problem;
    uint64_t size = 0;
    std::string sha256;
    int claims = 0;
    int refused_line = 0;
    uint8_t refusal = 0;                 // the message the program refuses the file with; 0: none
};

// Every byte of the file is read (the SHA-256 covers it all); the lines stop where the data end.
ClaimsSurvey survey_claims(FileSystem& files, const char* dos_name);
