// tests/fuzz/claims_fuzz.cpp — any bytes as a claims file: the reader's frames are exactly the
// lines a plain reading of the whole file finds, and it never takes a byte it was not given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "claims/claims.h"
#include "config/config.h"
#include "driver/driver.h"
#include "platform/sim/sim_machine.h"
#include "screen/screen.h"

// Checked in every build type: a release build's NDEBUG must not switch the checks off.
#define CHECK(condition) \
    do {                   \
        if (!(condition)) std::abort(); \
    } while (0)

namespace {
struct Reading {
    std::vector<std::string> lines;
    bool refused = false;   // a line over 110 bytes, or no line at all
};

// The format read from the whole file at once.
Reading plain_reading(const std::string& file) {
    Reading r;
    if (file.empty()) {
        r.refused = true;
        return r;
    }
    size_t pos = 0;
    for (;;) {
        size_t cr = file.find('\r', pos);
        std::string line = file.substr(pos, cr == std::string::npos ? std::string::npos : cr - pos);
        if (line.size() > FRAME_DATA_BYTES || (cr == std::string::npos && r.lines.empty() && line == "\x1A")) {
            r.refused = true;
            return r;
        }
        r.lines.push_back(line);
        if (cr == std::string::npos) return r;
        bool second = cr + 2 < file.size();
        if ((cr + 1 < file.size() && file[cr + 1] == '\x1A') || !second || file[cr + 2] == '\x1A') return r;
        pos = cr + 2;
    }
}

std::string* fuzz_file = nullptr;

int read_claims_file() {
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    transmission = TransmissionState{};
    std::strcpy(comm_config.claims_path, "CLAIMS.TXT");
    open_claims();
    Reading got;
    while (!transmission.error_flag) {
        CHECK(record_frame.terminator == CR);
        CHECK(record_frame.lrc >= 33 && record_frame.lrc <= 127);
        std::string data(reinterpret_cast<const char*>(record_frame.data), FRAME_DATA_BYTES);
        got.lines.push_back(data);
        if (transmission.end_of_data_flag) break;
        if (next_record() != 0) break;
    }
    // A refused line comes after the lines before it, and no frame of it is kept.
    Reading want = plain_reading(*fuzz_file);
    CHECK((transmission.error_flag != 0) == want.refused);
    CHECK(got.lines.size() == want.lines.size());
    for (size_t i = 0; i < got.lines.size(); ++i) {
        std::string line = want.lines[i] + std::string(FRAME_DATA_BYTES - want.lines[i].size(), ' ');
        CHECK(got.lines[i] == line);
    }
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    fuzz_file = &file;
    SimMachine machine;
    machine.files.add("CLAIMS.TXT", file);
    sim_run(machine, read_claims_file);
    size_t delivered = 0;
    for (const std::string& read : machine.files.read_log) delivered += std::stoul(read.substr(read.find('>') + 1));
    CHECK(delivered <= size);
    return 0;
}
