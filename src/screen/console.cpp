// src/screen/console.cpp — the text-window console: every text goes into video memory here.
#include <cstdio>

#include "platform/bios.h"
#include "platform/machine.h"
#include "screen/screen.h"

namespace {
// Keeps one text window with its cursor and colours, and turns window-relative writes into stores
// in video memory. The window, goto and colour calls set the shared console state, which clear and
// write then use; a colour change affects only cells stored afterwards. Save and restore work on
// absolute screen rectangles instead and leave that state alone.
constexpr int COLUMNS = 80;
constexpr int ROWS = 25;
constexpr uint8_t DEFAULT_ATTRIBUTE = 0x07;

struct ConsoleState {
    int left = 1, top = 1, right = COLUMNS, bottom = ROWS;
    int column = 1, row = 1;                      // window-relative
    uint8_t attribute = DEFAULT_ATTRIBUTE;
};
ConsoleState console;

uint16_t segment() {
    return (bios_word(BIOS_EQUIPMENT) & EQUIPMENT_VIDEO) == EQUIPMENT_MONO ? MONO_SEGMENT : COLOUR_SEGMENT;
}

// Two bytes per cell from a 1-based position: column 16, row 7 gives (6 * 80 + 15) * 2 = 990.
uint16_t offset_of(int screen_column, int screen_row) {
    return static_cast<uint16_t>(((screen_row - 1) * COLUMNS + (screen_column - 1)) * 2);
}

uint16_t cell_of(uint8_t character) { return static_cast<uint16_t>(console.attribute << 8 | character); }

// Window edge and cursor both count from 1, hence the 2: left 16 and column 1 give hardware column
// 15.
void place_hardware_cursor() {
    cursor_position_set(static_cast<uint8_t>(console.left + console.column - 2),
                        static_cast<uint8_t>(console.top + console.row - 2));
}

int width() { return console.right - console.left + 1; }
int height() { return console.bottom - console.top + 1; }

// The window's text moves up a line and its last line is blanked, as a console does past its end.
void scroll_up(uint16_t seg) {
    // Going from top to bottom reads each line before it is overwritten. A one-line window copies
    // nothing and is only blanked.
    for (int row = console.top; row < console.bottom; ++row)
        for (int column = console.left; column <= console.right; ++column)
            video_store(seg, offset_of(column, row), video_load(seg, offset_of(column, row + 1)));
    for (int column = console.left; column <= console.right; ++column)
        video_store(seg, offset_of(column, console.bottom), cell_of(' '));
}
}  // namespace

void console_window(int left, int top, int right, int bottom) {
    // Bad edges leave the old window and cursor in force. A valid window homes the cursor but
    // clears nothing.
    if (left < 1 || top < 1 || right > COLUMNS || bottom > ROWS || left > right || top > bottom) return;
    console.left = left;
    console.top = top;
    console.right = right;
    console.bottom = bottom;
    console.column = 1;
    console.row = 1;
    place_hardware_cursor();
}

void console_text_colour(uint8_t colour) {
    console.attribute = static_cast<uint8_t>((console.attribute & 0xF0) | (colour & 0x0F));
}

void console_background(uint8_t colour) {
    // The mask 0x8F keeps the text colour and the top bit, leaving three bits for the background:
    // 0x0F with colour 1 becomes 0x1F.
    console.attribute = static_cast<uint8_t>((console.attribute & 0x8F) | ((colour & 0x07) << 4));
}

uint8_t console_attribute() { return console.attribute; }

void console_clear() {
    uint16_t seg = segment();
    for (int row = console.top; row <= console.bottom; ++row)
        for (int column = console.left; column <= console.right; ++column)
            video_store(seg, offset_of(column, row), cell_of(' '));
    console.column = 1;
    console.row = 1;
    place_hardware_cursor();
}

void console_goto(int column, int row) {
    if (column < 1 || row < 1 || column > width() || row > height()) return;
    console.column = column;
    console.row = row;
    place_hardware_cursor();
}

// Control codes have no effect here: a line feed is stored as a cell like any other character.
void console_write(const char* text) {
    uint16_t seg = segment();
    for (const char* p = text; *p != '\0'; ++p) {
        int screen_column = console.left + console.column - 1;
        int screen_row = console.top + console.row - 1;
        video_store(seg, offset_of(screen_column, screen_row), cell_of(static_cast<uint8_t>(*p)));
        // The wrap comes as soon as the last column is filled, not with the next character: in a
        // 51-column window the 51st character already moves the cursor down, and on the last line
        // it scrolls the window.
        if (++console.column > width()) {
            console.column = 1;
            if (++console.row > height()) {
                console.row = height();
                scroll_up(seg);
            }
        }
    }
    place_hardware_cursor();
}

void console_write_number(const char* format, int value) {
    // Holds 15 characters and the NUL; snprintf cuts off the rest. The format must take exactly
    // one int.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    console_write(text);
}

// The buffer needs two bytes per cell, filled row by row with the character before the attribute;
// 51 x 13 cells take 1326 bytes. Neither the edges nor the size is checked.
void console_save(int left, int top, int right, int bottom, uint8_t* buffer) {
    uint16_t seg = segment();
    for (int row = top; row <= bottom; ++row)
        for (int column = left; column <= right; ++column) {
            uint16_t cell = video_load(seg, offset_of(column, row));
            *buffer++ = static_cast<uint8_t>(cell & 0xFF);
            *buffer++ = static_cast<uint8_t>(cell >> 8);
        }
}

// The buffer carries no position or size, so the edges must be those given to console_save.
int console_restore(int left, int top, int right, int bottom, const uint8_t* buffer) {
    uint16_t seg = segment();
    for (int row = top; row <= bottom; ++row)
        for (int column = left; column <= right; ++column) {
            uint16_t cell = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
            video_store(seg, offset_of(column, row), cell);
            buffer += 2;
        }
    return 1;
}

uint8_t console_wait_key() { return dos_console_wait(); }

// The busy loop calibrated against the tick is the machine's business now: it sleeps.
void console_pause_ms(uint16_t ms) { pause_ms(ms); }
