// src/driver/driver.h — one transmission from start-up to closing; the operator's messages,
// alerts and abort key that every phase uses.
#pragma once
#include <cstdint>

struct TransmissionState {
    uint8_t error_flag;
    uint8_t connected_flag;
    uint8_t abort_flag;
    uint8_t end_of_data_flag;
    uint8_t transferred_flag;
    int16_t ack_count;
    int16_t nak_count;
    int16_t invalid_count;
};
extern TransmissionState transmission;

int run_transmission();                  // the exit status: 1 whenever the closing is reached

// Status messages: every text is exactly STATUS_TEXT_LENGTH characters, so each covers the last.
enum : uint8_t {
    MSG_BLANK = 0,
    MSG_CONFIG_NOT_FOUND = 1,
    MSG_CONFIG_EMPTY = 2,
    MSG_CLAIMS_NOT_FOUND = 3,
    MSG_CLAIMS_EMPTY = 4,
    MSG_CONFIG_INVALID = 5,
    MSG_TRANSMISSION_ERROR = 6,
    MSG_NO_RESPONSE = 7,
    MSG_CONNECTED = 8,
    MSG_PRESS_ANY_KEY = 9,
    MSG_TRANSFER_IN_PROGRESS = 10,
    MSG_INVALID_RESPONSE = 11,
    MSG_DIALING = 12,
    MSG_DISCONNECTING = 13,
    MSG_USER_DISCONNECT = 14,
    MSG_FILE_TRANSFERRED = 15,
    MSG_MANUAL_DISCONNECT = 16,
    MSG_CLAIMS_LINE_TOO_LONG = 17,
    MSG_CLAIMS_LINE_END = 18,
    STATUS_MESSAGES = 19,
};
constexpr int STATUS_TEXT_LENGTH = 41;
constexpr uint8_t MSG_RAISES_ERROR_BELOW = 8;
constexpr int STATUS_COLUMN = 6;
constexpr int STATUS_ROW_1 = 10;
constexpr int STATUS_ROW_2 = 11;
extern const char* const StatusMessage[STATUS_MESSAGES];

constexpr int16_t KEY_NONE = 0;
constexpr int16_t KEY_ESC = 27;
constexpr int16_t KEY_CTRL_Z = 26;
extern int16_t last_key;

void show_status(uint8_t message);       // line 1; raises error_flag below 8
void show_status2(uint8_t message);      // line 2
void alarm();                            // the long warble, about 0.9 s
void beep();                             // the short two-tone, about 0.1 s
int16_t poll_key();                      // 0 none, a character, -1 Ctrl-Z, -scan for an extended key
int16_t check_abort_key();               // -2 after the operator's ESC and the abort sequence, else 0
