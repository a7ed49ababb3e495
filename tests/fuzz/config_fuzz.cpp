// tests/fuzz/config_fuzz.cpp — any 80 bytes as a configuration record: never a read or write
// outside the record, and every accepted record gives fields within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/config.h"

// Checked in every build type: a release build's NDEBUG must not switch the checks off.
#define CHECK(condition) \
    do {                 \
        if (!(condition)) std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < CONFIG_RECORD_BYTES) return 0;
    uint8_t record[CONFIG_RECORD_BYTES];
    std::memcpy(record, data, CONFIG_RECORD_BYTES);
    CommConfig config{};
    if (parse_config_record(record, &config) != 0) return 0;
    CHECK(config.uart_base == 0x3F8 || config.uart_base == 0x2F8 || config.uart_base == 0x3E8 ||
           config.uart_base == 0x2E8);
    CHECK(115200 % config.baud_divisor == 0);
    CHECK(config.lcr_word_length == 2 || config.lcr_word_length == 3);
    CHECK(std::strlen(config.claims_path) <= CLAIMS_PATH_CHARS);
    CHECK(std::strlen(config.phone_number) <= PHONE_NUMBER_MAX);
    return 0;
}
