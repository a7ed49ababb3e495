// tests/support/claims_reading.h — the claims format read plainly from the whole of its bytes, as
// a check on what the program sends: lines of at most 110 bytes, each ended by CR and LF; the
// data end at a Ctrl-Z in either of the two bytes after a CR, or where the file ends after a CR
// or a CR LF. Anything else refuses the file whole, with the message the program shows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "claims/claims.h"
#include "driver/driver.h"

struct ClaimsReading {
    std::vector<std::string> records;   // each line's data, not yet filled out with blanks
    bool refused = false;               // a file the program must refuse before the line work
    uint8_t message = MSG_BLANK;        // and the message it refuses it with
};

inline ClaimsReading read_claims(const std::string& bytes) {
    constexpr char END_MARK = '\x1A';
    ClaimsReading r;
    auto refuse = [&r](uint8_t message) {
        r.records.clear();
        r.refused = true;
        r.message = message;
        return r;
    };
    if (bytes.empty() || bytes == std::string(1, END_MARK)) return refuse(MSG_CLAIMS_EMPTY);
    size_t at = 0;
    for (;;) {
        size_t cr = bytes.find('\r', at);
        size_t end = cr == std::string::npos ? bytes.size() : cr;
        if (end - at > static_cast<size_t>(FRAME_DATA_BYTES)) return refuse(MSG_CLAIMS_LINE_TOO_LONG);
        if (cr == std::string::npos) return refuse(MSG_CLAIMS_LINE_END);
        r.records.push_back(bytes.substr(at, end - at));
        if (cr + 1 == bytes.size() || bytes[cr + 1] == END_MARK) return r;
        if (bytes[cr + 1] != '\n') return refuse(MSG_CLAIMS_LINE_END);
        if (cr + 2 == bytes.size() || bytes[cr + 2] == END_MARK) return r;
        at = cr + 2;
    }
}

inline std::string frame_data(const std::string& line) { return line + std::string(FRAME_DATA_BYTES - line.size(), ' '); }
