// tests/fuzz/claims_fuzz.cpp — any bytes as a claims file: the reader refuses exactly the files a
// plain reading refuses, before any frame; otherwise its frames are exactly the file's lines; and
// it never takes a byte it was not given.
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
#include "support/claims_reading.h"

// Checked in every build type: a release build's NDEBUG must not switch the checks off.
#define CHECK(condition) \
    do {                   \
        if (!(condition)) std::abort(); \
    } while (0)

namespace {
std::string* fuzz_file = nullptr;

int read_claims_file() {
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    transmission = TransmissionState{};
    std::strcpy(comm_config.claims_path, "CLAIMS.TXT");
    open_claims();
    std::vector<std::string> got;
    while (!transmission.error_flag) {
        CHECK(record_frame.terminator == CR);
        CHECK(record_frame.lrc >= 33 && record_frame.lrc <= 127);
        std::string data(reinterpret_cast<const char*>(record_frame.data), FRAME_DATA_BYTES);
        got.push_back(data);
        if (transmission.end_of_data_flag) break;
        CHECK(next_record() == 0);   // the file does not change: only a change fails a record
    }
    ClaimsReading want = read_claims(*fuzz_file);
    CHECK((transmission.error_flag != 0) == want.refused);
    CHECK(!want.refused || (got.empty() && transmission.end_of_data_flag == 0));
    CHECK(got.size() == want.records.size());
    for (size_t i = 0; i < got.size(); ++i) CHECK(got[i] == frame_data(want.records[i]));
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
    CHECK(delivered <= 2 * size);   // checked once, then read again for the transfer
    return 0;
}
