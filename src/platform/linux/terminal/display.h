// src/platform/linux/terminal/display.h — the 80 x 25 video memory on the operator's terminal.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/pc/video.h"

struct DisplayOptions {
    bool monochrome = false;   // the adapter's renditions instead of colours
    int colours = 8;           // what the terminal can show; 0 shows every adapter as monochrome
    bool utf8 = true;
    const char* title_start = "";   // what sets the terminal's title before its text; "" for none
    const char* title_end = "";
};

// How far a transfer is, shown beside the window (never in it): in the terminal's title, and as
// a bar on a row under the 25-row screen where the terminal has one. Plain data: it goes from
// the machine's thread to the display's without allocating.
struct TransferProgress {
    static constexpr int TEXT_BYTES = 64;
    bool shown = false;
    char text[TEXT_BYTES] = {};   // "zantcomm: 12 of 3000 claims, 15:57 left"
    int permille = 0;             // of the claims acknowledged
};
// The bar's row: the text, then the share done as a bar, SCREEN_COLUMNS wide.
void render_progress_bar(std::string* out, const TransferProgress& progress, int row, int left);

// The rows of video memory the program has stored into, 0-based; none while top > bottom.
struct RowSpan {
    int top = SCREEN_ROWS;
    int bottom = -1;
    void add(int row) {
        if (row < top) top = row;
        if (row > bottom) bottom = row;
    }
    bool empty() const { return top > bottom; }
    int rows() const { return empty() ? 0 : bottom - top + 1; }
    bool operator==(const RowSpan& o) const { return top == o.top && bottom == o.bottom; }
};

// Where the screen sits on the terminal: video rows first_row .. first_row + rows - 1 appear
// from terminal row `top`, video column 0 at terminal column `left` (all 0-based).
struct ScreenView {
    int first_row = 0;
    int rows = SCREEN_ROWS;
    int top = 0;
    int left = 0;
    bool operator==(const ScreenView& o) const {
        return first_row == o.first_row && rows == o.rows && top == o.top && left == o.left;
    }
};

// A terminal with the room shows the whole screen, centred; a shorter one shows the top rows,
// moved down only as far as the lowest row drawn needs. False when it cannot show every row
// drawn, or is narrower than the screen.
bool view_for(int width, int height, const RowSpan& drawn, ScreenView* view);

// These append to `out` and allocate nothing where it has the room.
// The bytes that take a terminal showing `shown` to showing `cells`: the cells in the view that
// differ, in runs, each style set where it changes. `shown` nullptr: every cell.
void render_changes(std::string* out, const uint16_t* cells, const uint16_t* shown, const DisplayOptions& options,
                    const ScreenView& view = ScreenView{});
// The hardware cursor at a 0-based cell, or hidden; a cell outside the view hides it.
void render_cursor(std::string* out, int column, int row, bool visible, const ScreenView& view = ScreenView{});
// The one line a terminal too small for the picture shows instead.
void render_too_small(std::string* out, int width, int height, int rows_needed);

// Keeps a terminal in step with video memory, by one show() at a time from one thread.
class Display {
public:
    Display(int fd, const DisplayOptions& options);
    void resize(int width, int height);          // the next show() draws everything again
    // What changed since the last show(), where the terminal has room for the rows drawn.
    void show(const VideoMemory& video, const RowSpan& drawn);
    bool fits(const RowSpan& drawn) const;
    // A show() waiting for a terminal that takes no more gives up, now and from then on.
    void abandon() { abandoned_ = true; }
    // Shown from the next show() on.
    void set_progress(const TransferProgress& progress) { progress_ = progress; }

private:
    void emit();
    void show_progress();

    int fd_;
    DisplayOptions options_;
    int width_ = SCREEN_COLUMNS, height_ = SCREEN_ROWS;
    ScreenView view_;
    uint16_t shown_[SCREEN_CELLS] = {};
    bool shown_valid_ = false;                   // the terminal shows shown_ through view_
    int message_rows_ = -1;                      // the size message on the terminal asked for these
    int cursor_column_ = -1, cursor_row_ = -1;
    bool cursor_visible_ = false;
    TransferProgress progress_;
    char title_shown_[TransferProgress::TEXT_BYTES] = {};
    TransferProgress bar_shown_;
    bool bar_valid_ = false;                     // the terminal shows bar_shown_ under the screen
    std::string out_;                            // reserved for a whole picture once
    std::atomic<bool> abandoned_{false};
};
