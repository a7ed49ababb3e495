// src/platform/pc/video.cpp — text video memory as the adapter holds it.
#include "platform/pc/video.h"

namespace {
constexpr uint16_t BLANK_CELL = 0x0720;
// 80 x 25 cells of two bytes make 4000, so the last offset accepted is 3998.
constexpr uint16_t PAGE_BYTES = SCREEN_CELLS * 2;
}  // namespace

VideoMemory::VideoMemory(bool monochrome) : monochrome_(monochrome) {
    for (uint16_t& cell : cells_) cell = BLANK_CELL;
}

bool VideoMemory::store(uint16_t seg, uint16_t offset, uint16_t cell) {
    // Offsets count bytes: 162 is cell 81, column 1 of row 1.
    if (seg != segment() || offset >= PAGE_BYTES || (offset & 1) != 0) return false;
    cells_[offset / 2] = cell;
    ++changes_;
    return true;
}

uint16_t VideoMemory::load(uint16_t seg, uint16_t offset) const {
    if (seg != segment() || offset >= PAGE_BYTES || (offset & 1) != 0) return 0xFFFF;
    return cells_[offset / 2];
}

uint8_t VideoMemory::crt_status() {
    retrace_ ^= 1;
    // Reads are numbered from 1: the first returns 1, the second returns 0 and sets last_off_ to
    // 2.
    if (retrace_ == 0) last_off_ = crt_reads_ + 1;
    ++crt_reads_;
    return retrace_;
}
