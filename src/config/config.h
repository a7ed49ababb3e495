// src/config/config.h — the fixed-column record of ZANTCOMM.CFG.
#pragma once
#include <cstdint>

constexpr int CONFIG_RECORD_BYTES = 80;
constexpr int CLAIMS_PATH_CHARS = 31;
constexpr int PHONE_FIELD_CHARS = 30;
constexpr int PHONE_NUMBER_MAX = 25;     // what the dial command's buffer holds
extern const char CONFIG_FILE_NAME[];

struct CommConfig {
    uint16_t uart_base;
    uint16_t baud_divisor;
    uint16_t lcr_word_length;
    uint16_t lcr_stop_bits;
    uint16_t lcr_parity;
    int16_t delay_seconds;
    char claims_path[CLAIMS_PATH_CHARS + 1];
    char phone_number[PHONE_FIELD_CHARS + 1];
};
extern CommConfig comm_config;

void read_config();
// The record's fields into config (the record is cut in place); 0, or the message to report.
uint8_t parse_config_record(uint8_t record[CONFIG_RECORD_BYTES], CommConfig* config);
int16_t convert_number(const uint8_t* text);   // skips white space, a sign, digits to the first non-digit
