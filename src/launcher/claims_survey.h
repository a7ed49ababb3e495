// src/launcher/claims_survey.h — the claims file as the program will take it, read once through
// the same DOS names: how many claims it sends, the first line it refuses, and the file's size
// and SHA-256 for the record. For --check and the end-of-run summary and report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pc/dos_files.h"

// Lines fed byte by byte, by the claims format's rules: a line ends at its CR, the byte after
// the CR is skipped, a Ctrl-Z in either byte after it or a file that ends there ends the data.
class ClaimsLines {
public:
    void feed(const uint8_t* bytes, size_t count);
    void finish();                       // the file has ended

    int claims() const { return claims_; }               // the lines the program would send
    int refused_line() const { return refused_line_; }   // 1-based; 0: none refused
    bool ended() const { return state_ == State::ended; }

private:
    enum class State { line, after_cr, second_after_cr, ended };
    void take(uint8_t byte);

    State state_ = State::line;
    int length_ = 0;                     // of the line in hand
    bool lone_end_mark_ = false;         // the file so far is a single Ctrl-Z
    uint64_t taken_ = 0;
    int claims_ = 0;
    int refused_line_ = 0;
};

struct ClaimsSurvey {
    bool read = false;                   // false: `problem` says why
    std::string problem;
    uint64_t size = 0;
    std::string sha256;
    int claims = 0;
    int refused_line = 0;
    bool empty() const { return read && claims == 0 && refused_line == 0; }
};

// Every byte of the file is read (the SHA-256 covers it all); the lines stop where the data end.
ClaimsSurvey survey_claims(FileSystem& files, const char* dos_name);
