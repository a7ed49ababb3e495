// src/driver/messages.cpp — the status lines, the alerts, and the operator's abort key.
#include "driver/driver.h"
#include "platform/machine.h"
#include "screen/screen.h"

// Shows the operator messages from this fixed table, sounds the speaker, and reads keys one poll
// at a time. A message is an index here: show_status puts it on the first row and also raises
// transmission.error_flag for indexes below MSG_RAISES_ERROR_BELOW, so the order of the entries
// carries meaning. check_abort_key joins the pieces, from poll_key through the alarm and both rows
// to transmission.abort_flag. The texts are padded to one width, so a new one covers the old, and
// the first entry blanks a row.
const char* const StatusMessage[STATUS_MESSAGES] = {
    "                                         ",
    "    ERROR - Configure file not found.    ",
    "      ERROR - Configure file empty.      ",
    "     ERROR - Claims file not found.      ",
    "       ERROR - Claims file empty.        ",
    "    ERROR - Invalid configure value.     ",
    " ERROR in transmission - Please resubmit.",
    "    ERROR - No response from carrier.    ",
    "   Connection established with carrier.  ",
    "     Press any key to resume Quilna.     ",
    "  Transfer in progress...  ESC to abort. ",
    "      Invalid response from carrier.     ",
    "          Dialing in progress...         ",
    "             Disconnecting...            ",
    "Disconnect request has been made by user.",
    "            File Transferred.            ",
    "    ERROR - Manual disconnect needed!    ",
    "    ERROR - Claims line over 110 bytes.  ",
    " ERROR - Claims line not ended by CR LF. ",
};

// Keeps the last key read, even after later polls find nothing waiting.
int16_t last_key = 0;

namespace {
struct ToneStep { uint16_t hz; uint16_t ms; };   // hz 0: silence, at once
// One cycle asks for 60 ms of pauses, so the full alarm takes about 900 ms, and its caller waits
// for it.
constexpr ToneStep ALARM_CYCLE[] = {{2500, 15}, {1500, 15}, {0, 0}, {250, 15}, {150, 15}, {0, 0}};
constexpr int ALARM_CYCLES = 15;
constexpr ToneStep BEEP[] = {{2500, 50}, {1500, 50}, {0, 0}};

template <int N>
void sound(const ToneStep (&steps)[N]) {
    for (const ToneStep& step : steps) {
        if (step.hz == 0) {
            speaker_off();
            continue;
        }
        speaker_tone(step.hz);
        console_pause_ms(step.ms);
    }
}

void write_status(int row, uint8_t message) {
    console_goto(STATUS_COLUMN, row);
    console_write(StatusMessage[message]);
}
}  // namespace

void show_status(uint8_t message) {
    if (message < MSG_RAISES_ERROR_BELOW) transmission.error_flag = 1;
    write_status(STATUS_ROW_1, message);
}

void show_status2(uint8_t message) { write_status(STATUS_ROW_2, message); }

void alarm() {
    for (int cycle = 0; cycle < ALARM_CYCLES; ++cycle) sound(ALARM_CYCLE);
}

void beep() { sound(BEEP); }

int16_t poll_key() {
    int16_t byte = dos_console_poll();
    if (byte < 0) return KEY_NONE;
    if (byte != 0) {
        last_key = byte;
    } else {
        // The second byte of an extended key is always there behind the first.
        int16_t scan = dos_console_poll();
        // Negating the scan code keeps extended keys apart from characters: scan code 59 is stored
        // as -59.
        last_key = static_cast<int16_t>(scan < 0 ? 0 : -scan);
    }
    // Ctrl-Z is reported as -1, while last_key keeps its own code.
    return last_key == KEY_CTRL_Z ? static_cast<int16_t>(-1) : last_key;
}

int16_t check_abort_key() {
    // The poll consumes whatever key was waiting, so a key other than ESC remains only in
    // last_key.
    if (poll_key() != KEY_ESC) return 0;
    alarm();
    show_status(MSG_USER_DISCONNECT);
    show_status2(MSG_PRESS_ANY_KEY);
    console_wait_key();
    transmission.abort_flag = 1;
    return -2;
}
