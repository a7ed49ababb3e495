// src/platform/linux/display.h — the 80 x 25 video memory on the operator's terminal.
#pragma once
#include <cstdint>
#include <string>

#include "platform/pc/video.h"

struct DisplayOptions {
    bool monochrome = false;   // the adapter's renditions instead of colours
    int colours = 8;           // what the terminal can show; 0 shows every adapter as monochrome
    bool utf8 = true;
};

// The bytes that take a terminal showing `shown` to showing `cells`: the cells that differ, in
// runs, each style set where it changes. `shown` nullptr: every cell.
std::string render_changes(const uint16_t* cells, const uint16_t* shown, const DisplayOptions& options);

// The hardware cursor at a 0-based cell, or hidden.
std::string render_cursor(int column, int row, bool visible);

// The one line a terminal too small for the picture shows instead.
std::string render_too_small(int width, int height);

class Display {
public:
    Display(int fd, const DisplayOptions& options);
    void resize(int width, int height);          // the next show() draws everything again
    void show(const VideoMemory& video);         // what changed since the last show()
    bool fits() const { return width_ >= SCREEN_COLUMNS && height_ >= SCREEN_ROWS; }

private:
    void emit(const std::string& bytes);

    int fd_;
    DisplayOptions options_;
    int width_ = SCREEN_COLUMNS, height_ = SCREEN_ROWS;
    uint16_t shown_[SCREEN_CELLS] = {};
    bool shown_valid_ = false;                   // the terminal shows shown_
    bool message_shown_ = false;
    int cursor_column_ = -1, cursor_row_ = -1;
    bool cursor_visible_ = false;
};
