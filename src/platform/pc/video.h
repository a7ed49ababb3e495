// src/platform/pc/video.h — 80 x 25 text video memory, the CRT status register, the cursor.
#pragma once
#include <cstdint>

#include "platform/bios.h"

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_CELLS = SCREEN_COLUMNS * SCREEN_ROWS;

class VideoMemory {
public:
    explicit VideoMemory(bool monochrome);
    bool monochrome() const { return monochrome_; }
    uint16_t segment() const { return monochrome_ ? MONO_SEGMENT : COLOUR_SEGMENT; }
    uint16_t crt_port() const { return monochrome_ ? MONO_CRT_PORT : COLOUR_CRT_PORT; }

    // Stores outside the adapter's segment or past the page reach no memory.
    bool store(uint16_t segment, uint16_t offset, uint16_t cell);
    uint16_t load(uint16_t segment, uint16_t offset) const;
    uint8_t crt_status();                     // bit 0 turns on and off from one read to the next
    uint32_t crt_reads() const { return crt_reads_; }          // status reads so far, for tests
    uint32_t last_crt_read_off() const { return last_off_; }   // the number of the last that found no retrace

    uint16_t cell(int column, int row) const { return cells_[row * SCREEN_COLUMNS + column]; }
    void set_cell(int column, int row, uint16_t cell) { cells_[row * SCREEN_COLUMNS + column] = cell; }
    const uint16_t* cells() const { return cells_; }

    uint16_t cursor_shape() const { return cursor_shape_; }
    void set_cursor_shape(uint16_t shape) { cursor_shape_ = shape; }
    int cursor_column() const { return cursor_column_; }
    int cursor_row() const { return cursor_row_; }
    void set_cursor(int column, int row) { cursor_column_ = column; cursor_row_ = row; }
    uint32_t changes() const { return changes_; }   // a count that grows with every store

private:
    bool monochrome_;
    uint16_t cells_[SCREEN_CELLS];
    uint8_t retrace_ = 0;
    uint32_t crt_reads_ = 0, last_off_ = 0;
    uint16_t cursor_shape_ = 0x0607;
    int cursor_column_ = 0, cursor_row_ = 0;
    uint32_t changes_ = 0;
};
