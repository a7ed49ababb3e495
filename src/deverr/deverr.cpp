// src/deverr/deverr.cpp — DOS's critical errors: the Abort/Retry/Ignore popup over the main
// window. It runs inside a failing file call, so it uses the console and the line, never a file.
#include "deverr/deverr.h"

#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "platform/machine.h"
#include "screen/screen.h"
#include "serial/serial.h"

const char* const DeviceErrorText[DEVICE_ERROR_TEXTS] = {
    "WRITE PROTECT",    "UNKNOWN UNIT",       "DEVICE NOT READY",     "UNKNOWN COMMAND",
    "DATA ERROR (CRC)", "BAD REQUEST",        "SEEK ERROR",           "UNKNOWN MEDIA TYPE",
    "SECTOR NOT FOUND", "PRINTER OUT OF PAPER", "WRITE FAULT",        "READ FAULT",
    "GENERAL FAILURE",  "RESERVED",           "RESERVED",             "INVALID DISK CHANGE",
};

namespace {
constexpr const char* UNKNOWN_ERROR_TEXT = "UNKNOWN ERROR";
constexpr uint16_t DEVICE_NOT_DISK = 0x8000;
constexpr int LINE_BYTES = 40;
constexpr int FIELD_BYTES = 40;

constexpr int POPUP_LEFT = 18, POPUP_TOP = 10, POPUP_RIGHT = 62, POPUP_BOTTOM = 16;
constexpr int POPUP_SAVE_BYTES = (POPUP_RIGHT - POPUP_LEFT + 1) * (POPUP_BOTTOM - POPUP_TOP + 1) * 2;
static_assert(POPUP_SAVE_BYTES == 630, "the popup covers 315 cells");
constexpr uint8_t POPUP_FRAME_ATTRIBUTE = 7;
constexpr uint16_t STEP_PAUSE_MS = 30;
constexpr int TEXT_COLUMN = 20, TEXT_ROW = 12;
constexpr int CHOICES_COLUMN = 28, CHOICES_ROW = 14;
constexpr const char* CHOICES = "[A]bort  [R]etry  [I]gnore";
constexpr uint8_t EXTENDED_KEY = 0;
constexpr int SCREEN_RIGHT = 80, SCREEN_BOTTOM = 25;

struct Window { int left, top, right, bottom; };
constexpr Window OPENING_STEPS[] = {
    {38, 12, 44, 14}, {37, 11, 45, 15}, {27, 10, 55, 16}, {POPUP_LEFT, POPUP_TOP, POPUP_RIGHT, POPUP_BOTTOM},
};

char message_line[LINE_BYTES];
char text_field[FIELD_BYTES];
uint8_t popup_save_buffer[POPUP_SAVE_BYTES];

// The answer for a key byte, or -1 for a byte that chooses nothing.
int choice_for(uint8_t key) {
    switch (key) {
    case 'A': case 'a': return CRITICAL_ABORT;
    case 'R': case 'r': return CRITICAL_RETRY;
    case 'I': case 'i': return CRITICAL_IGNORE;
    default: return -1;
    }
}

// A function or cursor key is one press of two bytes: its scan code is taken with it, so that
// F7 or Alt-F2 never passes for a letter.
uint8_t wait_choice() {
    for (;;) {
        uint8_t key = console_wait_key();
        if (key == EXTENDED_KEY) {
            console_wait_key();
            continue;
        }
        int choice = choice_for(key);
        if (choice >= 0) return static_cast<uint8_t>(choice);
    }
}
}  // namespace

uint8_t device_error_handler(uint16_t error_word, uint16_t device_word) {
    uint8_t code = static_cast<uint8_t>(error_word & 0xFF);
    const char* text = code < DEVICE_ERROR_TEXTS ? DeviceErrorText[code] : UNKNOWN_ERROR_TEXT;
    if (device_word & DEVICE_NOT_DISK)
        std::snprintf(message_line, sizeof message_line, "Device error: %s", text);
    else
        std::snprintf(message_line, sizeof message_line, "Error: %s on drive %c", text,
                      static_cast<char>('A' + (device_word & 0xFF)));
    return device_error_popup(message_line);
}

uint8_t device_error_popup(const char* text) {
    open_popup_frame(POPUP_FRAME_ATTRIBUTE);
    center_text(text_field, FIELD_BYTES, text);
    console_goto(TEXT_COLUMN, TEXT_ROW);
    console_write(text_field);
    console_goto(CHOICES_COLUMN, CHOICES_ROW);
    console_write(CHOICES);
    uint8_t choice = wait_choice();
    console_restore(POPUP_LEFT, POPUP_TOP, POPUP_RIGHT, POPUP_BOTTOM, popup_save_buffer);
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    // After the restore, so that the hang-up's messages land on the main window's status lines;
    // DOS ends the program as soon as the handler answers.
    if (choice == CRITICAL_ABORT && transmission.connected_flag) hang_up();
    return choice;
}

void open_popup_frame(uint8_t attribute) {
    console_save(POPUP_LEFT, POPUP_TOP, POPUP_RIGHT, POPUP_BOTTOM, popup_save_buffer);
    for (const Window& w : OPENING_STEPS) {
        console_window(w.left, w.top, w.right, w.bottom);
        console_clear();
        draw_box(pack_position(w.left, w.top), pack_position(w.right, w.bottom), attribute, BOX_DOUBLE);
        console_pause_ms(STEP_PAUSE_MS);
    }
    console_window(1, 1, SCREEN_RIGHT, SCREEN_BOTTOM);
}

void center_text(char* field, int width, const char* text) {
    if (width < 1) return;
    int room = width - 1;
    std::memset(field, ' ', static_cast<size_t>(room));
    field[room] = '\0';
    int length = static_cast<int>(std::strlen(text));
    // A text too long for the field is cut at its end rather than written past it.
    if (length > room) length = room;
    int start = width / 2 - length / 2;
    if (start + length > room) start = room - length;
    std::memcpy(field + start, text, static_cast<size_t>(length));
}
