// src/platform/linux/display.cpp — cells to terminal bytes, and the terminal kept in step with
// the video memory.
#include "platform/linux/display.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/cell_style.h"
#include "platform/linux/cp437.h"

namespace {
// Attributes are reset before the erase because many terminals fill cleared cells with the current
// background.
const char* const CLEAR_SCREEN = "\x1b[0m\x1b[H\x1b[2J";

// Terminals count from 1 and take the row first: column 5, row 0 becomes ESC[1;6H.
std::string move_to(int column, int row) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}
}  // namespace

// Each cell holds its character in the low byte and its attribute in the high byte. Neighbouring
// changed cells share one cursor move, since printing advances the cursor. When nothing differs
// the result is empty, which show() relies on.
std::string render_changes(const uint16_t* cells, const uint16_t* shown, const DisplayOptions& options) {
    std::string out;
    bool mono = options.monochrome || options.colours == 0;
    // No style carries over from an earlier call, so the first cell drawn sets its own.
    bool style_known = false;
    CellStyle current;
    int at = -1;   // the cell the terminal's cursor is on, where known
    for (int i = 0; i < SCREEN_CELLS; ++i) {
        if (shown != nullptr && shown[i] == cells[i]) continue;
        if (at != i) out += move_to(i % SCREEN_COLUMNS, i / SCREEN_COLUMNS);
        CellStyle style = style_for(static_cast<uint8_t>(cells[i] >> 8), mono, options.colours);
        if (!style_known || !(style == current)) out += sgr_for(style);
        style_known = true;
        current = style;
        append_cp437(&out, static_cast<uint8_t>(cells[i] & 0xFF), options.utf8);
        // The last column leaves the cursor where the terminal's wrap rule puts it: move anew.
        at = (i + 1) % SCREEN_COLUMNS == 0 ? -1 : i + 1;
    }
    return out;
}

std::string render_cursor(int column, int row, bool visible) {
    if (!visible) return "\x1b[?25l";
    return move_to(column, row) + "\x1b[?25h";
}

std::string render_too_small(int width, int height) {
    std::string line = "The terminal must be at least " + std::to_string(SCREEN_COLUMNS) + " x " +
                       std::to_string(SCREEN_ROWS) + " (it is " + std::to_string(width) + " x " +
                       std::to_string(height) + ").";
    // Cut to the width so that the line does not wrap; the text is plain ASCII, so bytes equal
    // columns.
    if (width > 0 && static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
    return CLEAR_SCREEN + line + "\x1b[?25l";
}

Display::Display(int fd, const DisplayOptions& options) : fd_(fd), options_(options) {}

// Dropping both flags makes the next show() either clear and redraw every cell or write the
// message again with the new size.
void Display::resize(int width, int height) {
    width_ = width;
    height_ = height;
    shown_valid_ = false;
    message_shown_ = false;
}

void Display::show(const VideoMemory& video) {
    if (!fits()) {
        // The message is written once per resize, not on every call.
        if (!message_shown_) emit(render_too_small(width_, height_));
        message_shown_ = true;
        shown_valid_ = false;
        return;
    }
    std::string out;
    if (!shown_valid_) out = CLEAR_SCREEN;
    out += render_changes(video.cells(), shown_valid_ ? shown_ : nullptr, options_);
    // A cursor parked outside the 80 x 25 cells counts as hidden, as does one with the shape bit
    // set.
    bool visible = (video.cursor_shape() & CURSOR_HIDDEN) == 0 && video.cursor_column() < SCREEN_COLUMNS &&
                   video.cursor_row() < SCREEN_ROWS;
    bool cursor_moved = video.cursor_column() != cursor_column_ || video.cursor_row() != cursor_row_;
    // Drawing cells moves the terminal's own cursor, so any output means placing it again even if
    // the program's cursor stayed put.
    if (!out.empty() || cursor_moved || visible != cursor_visible_ || !shown_valid_)
        out += render_cursor(video.cursor_column(), video.cursor_row(), visible);
    for (int i = 0; i < SCREEN_CELLS; ++i) shown_[i] = video.cells()[i];
    shown_valid_ = true;
    message_shown_ = false;
    cursor_column_ = video.cursor_column();
    cursor_row_ = video.cursor_row();
    cursor_visible_ = visible;
    emit(out);
}

// A write may take only part of the bytes, so the loop goes on from where it stopped and retries
// after a signal.
void Display::emit(const std::string& bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // the terminal is gone; the hang-up signal ends the run
        data += n;
        left -= static_cast<size_t>(n);
    }
}
