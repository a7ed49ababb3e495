// src/launcher/run_counts.cpp — each count as the program draws it.
#include "launcher/run_counts.h"

#include "protocol/protocol.h"
#include "screen/screen.h"

namespace {
// The ACK and NAK fields' first cells (0-based screen cells) in the main window.
constexpr int PROGRESS_CELL_ROW = MAIN_TOP + PROGRESS_ROW - 2;
constexpr int ACK_CELL_COLUMN = MAIN_LEFT + ACK_COLUMN - 2;
constexpr int NAK_CELL_COLUMN = MAIN_LEFT + NAK_COLUMN - 2;

constexpr uint16_t offset_of(int column, int row) { return static_cast<uint16_t>((row * SCREEN_COLUMNS + column) * 2); }

// The program draws a field right after each count: it places the cursor on the field, then
// writes the number. Only that drawing has the cursor on the field's first cell while it is
// stored; a popup putting back the cells it covered never moves the cursor.
bool drawn_at(uint16_t offset, const VideoMemory& video, int column) {
    return offset == offset_of(column, PROGRESS_CELL_ROW) && video.cursor_column() == column &&
           video.cursor_row() == PROGRESS_CELL_ROW;
}

void count_drawing(bool* drawn_before, long* count) {
    if (*drawn_before) ++*count;
    *drawn_before = true;
}
}  // namespace

void CountWatch::stored(uint16_t offset, const VideoMemory& video, const TransmissionState& state) {
    if (drawn_at(offset, video, ACK_CELL_COLUMN)) count_drawing(&ack_field_drawn_, &counts_.acknowledged);
    if (drawn_at(offset, video, NAK_CELL_COLUMN)) count_drawing(&nak_field_drawn_, &counts_.naks);
    // An invalid answer is shown on the status line at once, and its count is reset at the start
    // of each claim, before the claim's frame is drawn as sent: every rise is seen.
    if (state.invalid_count > last_invalid_count_) counts_.invalid_answers += state.invalid_count - last_invalid_count_;
    last_invalid_count_ = state.invalid_count;
}
