// tests/support/claims_reading.h — the claims format read plainly from the whole of its bytes, as
// a check on what the program sends: lines up to a CR; the byte after a CR is skipped; the data
// end at a Ctrl-Z in either of the two bytes after a CR, or where the second does not exist; a
// file that ends inside a line gives that line, unless it is a lone Ctrl-Z; a line of more than
// 110 bytes is refused, and nothing after it counts.
#pragma once
#include <string>
#include <vector>

#include "claims/claims.h"

struct ClaimsReading {
    std::vector<std::string> records;   // each line's data, not yet filled out with blanks
    bool refused = false;               // a line the program must refuse, or no line at all
};

inline ClaimsReading read_claims(const std::string& bytes) {
    constexpr char END_MARK = '\x1A';
    ClaimsReading r;
    if (bytes.empty()) {
        r.refused = true;
        return r;
    }
    size_t at = 0;
    for (;;) {
        size_t cr = bytes.find('\r', at);
        size_t end = cr == std::string::npos ? bytes.size() : cr;
        std::string line = bytes.substr(at, end - at);
        if (line.size() > static_cast<size_t>(FRAME_DATA_BYTES) || (cr == std::string::npos && line == std::string(1, END_MARK))) {
            r.refused = true;
            return r;
        }
        r.records.push_back(line);
        if (cr == std::string::npos || cr + 2 >= bytes.size()) return r;
        if (bytes[cr + 1] == END_MARK || bytes[cr + 2] == END_MARK) return r;
        at = cr + 2;
    }
}

inline std::string frame_data(const std::string& line) { return line + std::string(FRAME_DATA_BYTES - line.size(), ' '); }
