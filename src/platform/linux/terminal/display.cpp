// src/platform/linux/terminal/display.cpp — cells to terminal bytes, and the terminal kept in step with
// the video memory.
#include "platform/linux/terminal/display.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/terminal/cell_style.h"
#include "platform/linux/terminal/cp437.h"

namespace {
const char* const CLEAR_SCREEN = "\x1b[0m\x1b[H\x1b[2J";
// A whole picture: every cell moved to, styled and three bytes of UTF-8, with room to spare.
constexpr size_t PICTURE_BYTES = 64 * 1024;
constexpr int WRITE_WAIT_MS = 100;   // between looks at whether the drawing was given up

void append_number(std::string* out, int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && count < 12);
    while (count > 0) *out += digits[--count];
}

void move_to(std::string* out, int column, int row) {
    *out += "\x1b[";
    append_number(out, row + 1);
    *out += ';';
    append_number(out, column + 1);
    *out += 'H';
}
}  // namespace

bool view_for(int width, int height, const RowSpan& drawn, ScreenView* view) {
    if (width < SCREEN_COLUMNS || height < drawn.rows()) return false;
    int left = (width - SCREEN_COLUMNS) / 2;
    if (height >= SCREEN_ROWS) {
        *view = ScreenView{0, SCREEN_ROWS, (height - SCREEN_ROWS) / 2, left};
        return true;
    }
    int first_row = drawn.empty() || drawn.bottom < height ? 0 : drawn.bottom - height + 1;
    *view = ScreenView{first_row, height, 0, left};
    return true;
}

void render_changes(std::string* out, const uint16_t* cells, const uint16_t* shown, const DisplayOptions& options,
                    const ScreenView& view) {
    bool mono = options.monochrome || options.colours == 0;
    bool style_known = false;
    CellStyle current;
    int at = -1;   // the cell the terminal's cursor is on, where known
    int first = view.first_row * SCREEN_COLUMNS, last = (view.first_row + view.rows) * SCREEN_COLUMNS;
    for (int i = first; i < last; ++i) {
        if (shown != nullptr && shown[i] == cells[i]) continue;
        if (at != i) move_to(out, view.left + i % SCREEN_COLUMNS, view.top + i / SCREEN_COLUMNS - view.first_row);
        CellStyle style = style_for(static_cast<uint8_t>(cells[i] >> 8), mono, options.colours);
        if (!style_known || !(style == current)) append_sgr(out, style);
        style_known = true;
        current = style;
        append_cp437(out, static_cast<uint8_t>(cells[i] & 0xFF), options.utf8);
        // The last column leaves the cursor where the terminal's wrap rule puts it: move anew.
        at = (i + 1) % SCREEN_COLUMNS == 0 ? -1 : i + 1;
    }
}

void render_cursor(std::string* out, int column, int row, bool visible, const ScreenView& view) {
    bool in_view = row >= view.first_row && row < view.first_row + view.rows;
    if (!visible || !in_view) {
        *out += "\x1b[?25l";
        return;
    }
    move_to(out, view.left + column, view.top + row - view.first_row);
    *out += "\x1b[?25h";
}

void render_too_small(std::string* out, int width, int height, int rows_needed) {
    *out += CLEAR_SCREEN;
    size_t start = out->size();
    *out += "The terminal must be at least ";
    append_number(out, SCREEN_COLUMNS);
    *out += " x ";
    append_number(out, rows_needed);
    *out += " (it is ";
    append_number(out, width);
    *out += " x ";
    append_number(out, height);
    *out += ").";
    if (width > 0 && out->size() - start > static_cast<size_t>(width)) out->resize(start + static_cast<size_t>(width));
    *out += "\x1b[?25l";
}

void render_progress_bar(std::string* out, const TransferProgress& progress, int row, int left) {
    constexpr int BAR_CELLS = 30;
    move_to(out, left, row);
    *out += "\x1b[0m\x1b[K";
    size_t start = out->size();
    *out += progress.text;
    *out += "  [";
    int done = progress.permille * BAR_CELLS / 1000;
    for (int i = 0; i < BAR_CELLS; ++i) *out += i < done ? '#' : '.';
    *out += ']';
    if (out->size() - start > static_cast<size_t>(SCREEN_COLUMNS)) out->resize(start + SCREEN_COLUMNS);
}

Display::Display(int fd, const DisplayOptions& options) : fd_(fd), options_(options) { out_.reserve(PICTURE_BYTES); }

void Display::resize(int width, int height) {
    width_ = width;
    height_ = height;
    shown_valid_ = false;
    message_rows_ = -1;
    title_shown_[0] = '\0';   // after a stop and a continue the terminal has its own title back
}

bool Display::fits(const RowSpan& drawn) const {
    ScreenView view;
    return view_for(width_, height_, drawn, &view);
}

void Display::show(const VideoMemory& video, const RowSpan& drawn) {
    out_.clear();
    ScreenView view;
    if (!view_for(width_, height_, drawn, &view)) {
        // Asked for the rows drawn so far; told again only when that changes.
        int rows_needed = drawn.empty() ? 1 : drawn.rows();
        if (message_rows_ != rows_needed) render_too_small(&out_, width_, height_, rows_needed);
        message_rows_ = rows_needed;
        shown_valid_ = false;
        emit();
        return;
    }
    if (!(view == view_)) shown_valid_ = false;
    view_ = view;
    if (!shown_valid_) out_ += CLEAR_SCREEN;
    if (!shown_valid_) bar_valid_ = false;   // the screen was cleared under it
    render_changes(&out_, video.cells(), shown_valid_ ? shown_ : nullptr, options_, view_);
    show_progress();
    bool visible = (video.cursor_shape() & CURSOR_HIDDEN) == 0 && video.cursor_column() < SCREEN_COLUMNS &&
                   video.cursor_row() < SCREEN_ROWS;
    bool cursor_moved = video.cursor_column() != cursor_column_ || video.cursor_row() != cursor_row_;
    if (!out_.empty() || cursor_moved || visible != cursor_visible_ || !shown_valid_)
        render_cursor(&out_, video.cursor_column(), video.cursor_row(), visible, view_);
    for (int i = 0; i < SCREEN_CELLS; ++i) shown_[i] = video.cells()[i];
    shown_valid_ = true;
    message_rows_ = -1;
    cursor_column_ = video.cursor_column();
    cursor_row_ = video.cursor_row();
    cursor_visible_ = visible;
    emit();
}

// Beside the picture, never in it: the title where the terminal has one, the bar where a row is
// free under the screen. Each only when it changed.
void Display::show_progress() {
    if (!progress_.shown) return;
    if (options_.title_start[0] != '\0' && std::strcmp(title_shown_, progress_.text) != 0) {
        out_ += options_.title_start;
        out_ += progress_.text;
        out_ += options_.title_end;
        std::memcpy(title_shown_, progress_.text, sizeof title_shown_);
    }
    int row = view_.top + view_.rows;
    bool room = view_.rows == SCREEN_ROWS && row < height_;
    bool same = bar_valid_ && bar_shown_.permille == progress_.permille &&
                std::strcmp(bar_shown_.text, progress_.text) == 0;
    if (!room || same) return;
    render_progress_bar(&out_, progress_, row, view_.left);
    bar_shown_ = progress_;
    bar_valid_ = true;
}

// The descriptor may be non-blocking: a terminal that takes nothing for a while is waited for,
// until the drawing is given up.
void Display::emit() {
    const char* data = out_.data();
    size_t left = out_.size();
    while (left > 0 && !abandoned_) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, WRITE_WAIT_MS);
            continue;
        }
        if (n <= 0) return;   // the terminal is gone; the hang-up signal ends the run
        data += n;
        left -= static_cast<size_t>(n);
    }
}
