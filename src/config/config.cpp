// src/config/config.cpp — ZANTCOMM.CFG: one fixed-column record in the file's first 80 bytes.
#include "config/config.h"

#include "driver/driver.h"
#include "platform/machine.h"

const char CONFIG_FILE_NAME[] = "ZANTCOMM.CFG";
CommConfig comm_config;

namespace {
// Byte offsets of the record's fields.
constexpr int AT_PORT = 0, AT_BAUD = 2, AT_DATA_BITS = 7, AT_STOP_BITS = 9, AT_PARITY = 11;
constexpr int AT_PATH = 15, AT_PAUSE = 46, AT_PHONE = 49;
constexpr int PATH_LAST = AT_PATH + CLAIMS_PATH_CHARS - 1;     // 45
constexpr int PHONE_LAST = CONFIG_RECORD_BYTES - 1;             // 79
// The byte after each numeric field (and after the parity letter) is cut to NUL first.
constexpr int CUT_AFTER_PORT = 1, CUT_AFTER_BAUD = 6, CUT_AFTER_DATA = 8, CUT_AFTER_STOP = 10;
constexpr int CUT_AFTER_PARITY = 12, CUT_AFTER_PAUSE = 48;

constexpr uint16_t PORT_BASES[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
struct Rate { int16_t baud; uint16_t divisor; };
constexpr Rate RATES[] = {{300, 384}, {1200, 96}, {2400, 48}, {4800, 24}, {9600, 12}};

bool white_space(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

int16_t field(uint8_t* record, int at, int cut_at) {
    record[cut_at] = 0;
    return convert_number(record + at);
}

bool take_rate(int16_t baud, CommConfig* config) {
    for (const Rate& rate : RATES)
        if (rate.baud == baud) {
            config->baud_divisor = rate.divisor;
            return true;
        }
    return false;
}

bool take_parity(uint8_t letter, CommConfig* config) {
    switch (letter) {
    case 'E': case 'e': config->lcr_parity = 0x18; return true;
    case 'O': case 'o': config->lcr_parity = 0x08; return true;
    case 'N': case 'n': config->lcr_parity = 0x00; return true;
    default: return false;
    }
}

// Only trailing blanks go; the scan stops at the field's first byte.
void cut_path(const uint8_t* record, CommConfig* config) {
    int last = PATH_LAST;
    while (last >= AT_PATH && record[last] == ' ') --last;
    int length = last - AT_PATH + 1;
    for (int i = 0; i < length; ++i) config->claims_path[i] = static_cast<char>(record[AT_PATH + i]);
    config->claims_path[length] = '\0';
}

// The number ends at the last CR of its field. A record without one, or a number longer than
// the dial command holds once its trailing blanks are gone, is refused: never dial another number.
bool cut_phone(const uint8_t* record, CommConfig* config) {
    int cr = PHONE_LAST;
    while (cr >= AT_PHONE && record[cr] != 13) --cr;
    if (cr < AT_PHONE) return false;
    int length = cr - AT_PHONE;
    for (int i = 0; i < length; ++i) config->phone_number[i] = static_cast<char>(record[AT_PHONE + i]);
    config->phone_number[length] = '\0';
    while (length > PHONE_NUMBER_MAX && config->phone_number[length - 1] == ' ')
        config->phone_number[--length] = '\0';
    return length <= PHONE_NUMBER_MAX;
}
}  // namespace

int16_t convert_number(const uint8_t* text) {
    while (white_space(*text)) ++text;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-') ++text;
    uint16_t value = 0;   // 16-bit arithmetic, wrapping as the machine's int did
    for (; *text >= '0' && *text <= '9'; ++text) value = static_cast<uint16_t>(value * 10 + (*text - '0'));
    return static_cast<int16_t>(negative ? -value : value);
}

uint8_t parse_config_record(uint8_t record[CONFIG_RECORD_BYTES], CommConfig* config) {
    int16_t port = field(record, AT_PORT, CUT_AFTER_PORT);
    if (port < 1 || port > 4) return MSG_CONFIG_INVALID;
    config->uart_base = PORT_BASES[port - 1];

    if (!take_rate(field(record, AT_BAUD, CUT_AFTER_BAUD), config)) return MSG_CONFIG_INVALID;

    int16_t data_bits = field(record, AT_DATA_BITS, CUT_AFTER_DATA);
    if (data_bits != 7 && data_bits != 8) return MSG_CONFIG_INVALID;
    config->lcr_word_length = data_bits == 7 ? 2 : 3;

    int16_t stop_bits = field(record, AT_STOP_BITS, CUT_AFTER_STOP);
    if (stop_bits != 1 && stop_bits != 2) return MSG_CONFIG_INVALID;
    config->lcr_stop_bits = stop_bits == 1 ? 0 : 4;

    config->delay_seconds = field(record, AT_PAUSE, CUT_AFTER_PAUSE);

    record[CUT_AFTER_PARITY] = 0;
    bool parity_known = take_parity(record[AT_PARITY], config);
    // A bad parity letter is reported, yet the path and the number are still cut.
    cut_path(record, config);
    bool phone_fits = cut_phone(record, config);
    return parity_known && phone_fits ? 0 : MSG_CONFIG_INVALID;
}

void read_config() {
    int16_t handle = dos_open(CONFIG_FILE_NAME);
    if (handle < 0) {
        show_status(MSG_CONFIG_NOT_FOUND);
        transmission.error_flag = 1;
        return;
    }
    uint8_t record[CONFIG_RECORD_BYTES];
    int16_t got = dos_read(handle, record, CONFIG_RECORD_BYTES);
    dos_close(handle);
    if (got < CONFIG_RECORD_BYTES) {
        show_status(MSG_CONFIG_EMPTY);
        return;
    }
    uint8_t message = parse_config_record(record, &comm_config);
    if (message != 0) show_status(message);
}
