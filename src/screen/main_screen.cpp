// src/screen/main_screen.cpp — the main window over the caller's screen: saved first, opened by
// growing frames, its fixed texts, and the cursor hidden while it stands.
#include "platform/bios.h"
#include "platform/machine.h"
#include "screen/screen.h"

namespace {
constexpr int MAIN_COLUMNS = MAIN_RIGHT - MAIN_LEFT + 1;
constexpr int MAIN_ROWS = MAIN_BOTTOM - MAIN_TOP + 1;
constexpr int MAIN_SAVE_BYTES = MAIN_COLUMNS * MAIN_ROWS * 2;
static_assert(MAIN_SAVE_BYTES == 1326, "the main window covers 663 cells");
constexpr uint8_t FRAME_ATTRIBUTE = 0x17;
constexpr uint16_t STEP_PAUSE_MS = 50;

struct Window { int left, top, right, bottom; };
// Each step contains the one before, so each clear wipes the last frame: the window grows.
constexpr Window OPENING_STEPS[] = {
    {38, 12, 44, 14}, {37, 11, 45, 15}, {34, 10, 48, 16},
    {30, 9, 52, 17},  {24, 8, 58, 18},  {MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM},
};
constexpr int OPENING_STEP_COUNT = sizeof OPENING_STEPS / sizeof OPENING_STEPS[0];

struct FixedText { int column, row; const char* text; };
constexpr FixedText FIXED_TEXTS[] = {
    {21, 3, "Q u i l n a"},
    {12, 4, "Dividivid Ovivev Avuri Vodove"},
    {21, 5, "Version 1.2"},
    {10, 7, "Send    ACK count  NAK count   LRC"},
    {10, 8, "Wait"},
};

uint8_t main_save_buffer[MAIN_SAVE_BYTES];

void open_step(const Window& w) {
    console_window(w.left, w.top, w.right, w.bottom);
    console_clear();
    draw_box(pack_position(w.left, w.top), pack_position(w.right, w.bottom), FRAME_ATTRIBUTE, BOX_DOUBLE);
}
}  // namespace

void draw_main_screen() {
    // The caller's cells are taken before anything is drawn over them.
    console_save(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM, main_save_buffer);
    for (int step = 0; step < OPENING_STEP_COUNT; ++step) {
        open_step(OPENING_STEPS[step]);
        if (step + 1 < OPENING_STEP_COUNT) console_pause_ms(STEP_PAUSE_MS);
    }
    for (const FixedText& fixed : FIXED_TEXTS) {
        console_goto(fixed.column, fixed.row);
        console_write(fixed.text);
    }
}

int restore_main_screen() {
    return console_restore(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM, main_save_buffer);
}

// Only the hidden bit changes, so the cursor comes back with the scan lines it had.
void cursor_off() { cursor_shape_set(static_cast<uint16_t>(cursor_shape_get() | CURSOR_HIDDEN)); }
void cursor_on() { cursor_shape_set(static_cast<uint16_t>(cursor_shape_get() & ~CURSOR_HIDDEN)); }
