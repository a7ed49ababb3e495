// src/launcher/window_cells.cpp — the cells of the status lines and the popup.
#include "launcher/window_cells.h"

#include "driver/driver.h"
#include "screen/screen.h"

namespace {
// Window positions (6,10) and (6,11) of the main window, 0-based screen cells.
constexpr int STATUS_CELL_COLUMN = MAIN_LEFT + STATUS_COLUMN - 2;
constexpr int STATUS_CELL_ROW[2] = {MAIN_TOP + STATUS_ROW_1 - 2, MAIN_TOP + STATUS_ROW_2 - 2};
constexpr int POPUP_TEXT_COLUMN = 19, POPUP_TEXT_ROW = 11;
constexpr int POPUP_CHOICES_COLUMN = 27, POPUP_CHOICES_ROW = 13;
constexpr const char* POPUP_CHOICES = "[A]bort  [R]etry  [I]gnore";

// Compares the low byte of each cell, the character; the attribute in the high byte is left out,
// so colours do not matter.
bool cells_hold(const VideoMemory& video, int column, int row, const char* text) {
    for (int i = 0; text[i] != '\0'; ++i)
        if ((video.cell(column + i, row) & 0xFF) != static_cast<unsigned char>(text[i])) return false;
    return true;
}
}  // namespace

int status_message_at(const VideoMemory& video, int line) {
    for (int n = 0; n < STATUS_MESSAGES; ++n)
        if (cells_hold(video, STATUS_CELL_COLUMN, STATUS_CELL_ROW[line - 1], StatusMessage[n])) return n;
    return -1;
}

bool popup_asking(const VideoMemory& video, char* text) {
    // The line of choices is what marks the popup. Without it the caller's buffer stays unwritten.
    if (!cells_hold(video, POPUP_CHOICES_COLUMN, POPUP_CHOICES_ROW, POPUP_CHOICES)) return false;
    for (int i = 0; i < POPUP_TEXT_LENGTH; ++i)
        text[i] = static_cast<char>(video.cell(POPUP_TEXT_COLUMN + i, POPUP_TEXT_ROW) & 0xFF);
    text[POPUP_TEXT_LENGTH] = '\0';
    return true;
}
