// tests/screen/box_test.cpp — frames stored straight into video memory.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "screen/screen.h"
#include "support/sim_fixture.h"

namespace {
// A 7 x 3 box, the smallest any caller draws: rows 5 to 7, columns 10 to 16 (0-based).
constexpr uint16_t SMALL_TOP_LEFT = 0x050A;
// The high byte is the row and the low byte the column, so 0x0710 ends the box at row 7, column
// 16.
constexpr uint16_t SMALL_BOTTOM_RIGHT = 0x0710;
// Together these give rows 6 to 18 and columns 15 to 65, 0-based: 51 columns by 13 rows, with a
// border of 2 * 51 + 2 * 11 = 124 cells.
constexpr uint16_t MAIN_TOP_LEFT = 0x060F;
constexpr uint16_t MAIN_BOTTOM_RIGHT = 0x1241;

using Cell = std::pair<int, int>;   // 0-based (row, column)

// Both corners are inclusive. Cells come out row by row, which is not the order draw_box stores
// them in, so this list suits checks of which cells are drawn and not of when. Each corner appears
// once: the 7 x 3 box gives 2 * 7 + 2 * 1 = 16 cells.
std::vector<Cell> border_cells(int top, int left, int bottom, int right) {
    std::vector<Cell> cells;
    for (int row = top; row <= bottom; ++row)
        for (int column = left; column <= right; ++column)
            if (row == top || row == bottom || column == left || column == right) cells.push_back({row, column});
    return cells;
}

// A Cell holds the row first while video.cell takes the column first, hence second before first.
// The low byte of a cell is the character, the high byte the attribute.
uint8_t character(const SimMachine& m, Cell c) { return static_cast<uint8_t>(m.video.cell(c.second, c.first)); }
uint8_t attribute(const SimMachine& m, Cell c) { return static_cast<uint8_t>(m.video.cell(c.second, c.first) >> 8); }

TEST(DrawBox, EachStyleDrawsItsCharactersOnTheBorderOnly) {
    struct Case { uint8_t style; uint8_t top_left, top_right, bottom_left, bottom_right, side, line; };
    // Lower-case 's' and 'd' select a set of line characters. The other styles here, capitals
    // included, are themselves drawn in every border position.
    const Case cases[] = {
        {'s', 0xDA, 0xBF, 0xC0, 0xD9, 0xB3, 0xC4},
        {'d', 0xC9, 0xBB, 0xC8, 0xBC, 0xBA, 0xCD},
        {'S', 'S', 'S', 'S', 'S', 'S', 'S'},
        {'D', 'D', 'D', 'D', 'D', 'D', 'D'},
        {' ', ' ', ' ', ' ', ' ', ' ', ' '},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "style '" << c.style << "'");
        SimMachine machine;
        machine.fill_screen_pattern();
        // This copy is taken after the pattern is laid down, so a stray store shows up as a
        // difference from a patterned cell and not from a blank one.
        const VideoMemory before = machine.video;
        {
            InstalledMachine installed(machine);
            draw_box(SMALL_TOP_LEFT, SMALL_BOTTOM_RIGHT, 0x17, c.style);
        }
        EXPECT_EQ(character(machine, {5, 10}), c.top_left);
        EXPECT_EQ(character(machine, {5, 16}), c.top_right);
        EXPECT_EQ(character(machine, {7, 10}), c.bottom_left);
        EXPECT_EQ(character(machine, {7, 16}), c.bottom_right);
        EXPECT_EQ(character(machine, {6, 10}), c.side);
        EXPECT_EQ(character(machine, {6, 16}), c.side);
        // Columns 11 to 15 lie strictly between the corners at 10 and 16, which were checked
        // above.
        for (int column = 11; column <= 15; ++column) {
            EXPECT_EQ(character(machine, {5, column}), c.line);
            EXPECT_EQ(character(machine, {7, column}), c.line);
        }
        std::vector<Cell> border = border_cells(5, 10, 7, 16);
        for (Cell cell : border) EXPECT_EQ(attribute(machine, cell), 0x17);
        // The scan covers the whole screen, so the five inside cells of row 6 count as off the
        // border too: a box that filled its inside would fail here.
        for (int row = 0; row < SCREEN_ROWS; ++row)
            for (int column = 0; column < SCREEN_COLUMNS; ++column) {
                bool on_border = false;
                for (Cell cell : border) on_border = on_border || cell == Cell{row, column};
                if (!on_border) {
                    // ASSERT stops at the first changed cell; EXPECT could report up to one
                    // failure for each cell of the screen.
                    ASSERT_EQ(machine.video.cell(column, row), before.cell(column, row)) << row << "," << column;
                }
            }
    }
}

TEST(DrawBox, WritesSidesThenTopThenBottomThenTheCornersOneRetraceEach) {
    SimMachine machine;
    std::vector<Cell> order;
    // The offset is in bytes, two to a cell and 80 cells to a row. Offset 820 is cell 410, which
    // is row 5, column 10.
    machine.on_video_store = [&](uint16_t offset, uint16_t) { order.push_back({offset / 2 / 80, offset / 2 % 80}); };
    // The count runs on over the machine's life, so each box is measured as a difference from a
    // reading taken just before it.
    uint32_t waits_before = machine.interrupts_off_count();
    {
        InstalledMachine installed(machine);
        draw_box(SMALL_TOP_LEFT, SMALL_BOTTOM_RIGHT, 0x17, BOX_DOUBLE);
    }
    // The order is part of what is tested: changing the sequence of stores in draw_box fails this
    // comparison even when the finished picture is the same.
    const std::vector<Cell> expected = {
        {6, 10}, {6, 16},                                   // sides, left then right
        {5, 11}, {5, 12}, {5, 13}, {5, 14}, {5, 15},        // top
        {7, 11}, {7, 12}, {7, 13}, {7, 14}, {7, 15},        // bottom
        {5, 10}, {7, 16}, {5, 16}, {7, 10},                 // top-left, bottom-right, top-right, bottom-left
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(machine.interrupts_off_count() - waits_before, expected.size());

    // The store hook stays attached and holds a reference to this vector, so emptying it is enough
    // to record the second box from nothing.
    order.clear();
    waits_before = machine.interrupts_off_count();
    {
        InstalledMachine installed(machine);
        draw_box(MAIN_TOP_LEFT, MAIN_BOTTOM_RIGHT, 0x17, BOX_DOUBLE);
    }
    // 2 * 51 cells in the top and bottom rows plus 2 * 11 in the sides make 124. A corner stored
    // twice would raise the total.
    EXPECT_EQ(order.size(), 124u) << "each border cell once";
    EXPECT_EQ(machine.interrupts_off_count() - waits_before, 124u) << "one retrace wait a cell";
}

// Each cell is stored at the start of a retrace, seen beginning since the last store (a retrace
// already under way when the wait begins is let pass), with interrupts off until the store.
TEST(DrawBox, EachCellWaitsForARetraceToBeginWithInterruptsOff) {
    SimMachine machine;
    uint32_t previous = 0;
    int stores = 0;
    // The checks run inside the hook because the read counts and the interrupt state matter at the
    // moment of the store and can't be recovered after the box is done.
    machine.on_video_store = [&](uint16_t, uint16_t) {
        SCOPED_TRACE(stores);
        uint32_t reads = machine.video.crt_reads();
        // The last read without a retrace must be the next to last of all, which leaves the final
        // read as the one that saw the retrace begin. With 10 reads made at the store, read 9 is
        // the one that must have found none.
        EXPECT_EQ(machine.video.last_crt_read_off(), reads - 1) << "the read before the store found no retrace";
        // If the last store came at read 10, the read that found no retrace must be number 11 or
        // later, so each cell needs at least two reads of its own and can't share the retrace of
        // the cell before.
        EXPECT_GT(reads - 1, previous) << "and came after the last store";
        EXPECT_FALSE(machine.interrupts_enabled());
        previous = reads;
        ++stores;
    };
    {
        InstalledMachine installed(machine);
        draw_box(SMALL_TOP_LEFT, SMALL_BOTTOM_RIGHT, 0x17, BOX_DOUBLE);
    }
    // Without this count the test would pass if the hook had never run.
    EXPECT_EQ(stores, 16);
    EXPECT_TRUE(machine.interrupts_enabled()) << "on again after the last";
}

TEST(DrawBox, MonochromeDisplayTranslatesThroughTheMap) {
    struct Case { uint8_t colour, mono; };
    const Case cases[] = {
        {0x17, 0x07}, {0x1E, 0x70}, {0x77, 0x07}, {0x0F, 0x0F}, {0x01, 0x01},
        {0x70, 0x07}, {0x71, 0x70}, {0x76, 0x70}, {0x78, 0x70}, {0x7F, 0x70}, {0x07, 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "attribute 0x" << int(c.colour));
        SimOptions options;
        options.monochrome = true;
        // Each case gets its own machine, so the attributes checked below come from this one box.
        SimMachine machine(options);
        box_state.last_translated = 0xEE;   // a result no lookup gives: every cell looks up
        {
            InstalledMachine installed(machine);
            draw_box(SMALL_TOP_LEFT, SMALL_BOTTOM_RIGHT, c.colour, BOX_DOUBLE);
        }
        for (Cell cell : border_cells(5, 10, 7, 16)) ASSERT_EQ(attribute(machine, cell), c.mono);
        // Translation changes the attribute alone; the double-line corner stays the same character
        // as on a colour display.
        EXPECT_EQ(character(machine, {5, 10}), 0xC9);
    }
}

TEST(DrawBox, TheLastTranslatedAttributeOutlivesTheBox) {
    SimOptions options;
    options.monochrome = true;
    SimMachine machine(options);
    struct Step { uint8_t attribute, written; };
    // 0x70 alone maps to 0x07; after a lookup that gave 0x70 it is kept as it is.
    const Step steps[] = {{0x00, 0x00}, {0x1E, 0x70}, {0x70, 0x70}, {0x17, 0x07}, {0x70, 0x07}};
    // box_state is shared by all the tests in the program and not reset by a new machine, so a
    // value left by an earlier test would change the first step.
    box_state.last_translated = 0;   // as at program start
    InstalledMachine installed(machine);
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << "attribute 0x" << int(s.attribute));
        draw_box(SMALL_TOP_LEFT, SMALL_BOTTOM_RIGHT, s.attribute, BOX_SINGLE);
        for (Cell cell : border_cells(5, 10, 7, 16)) ASSERT_EQ(attribute(machine, cell), s.written);
    }
}

TEST(DrawBox, OnlyBothVideoBitsMeanMonochrome) {
    // The video bits are 0x30 of the equipment word. The three values have only 0x20, only 0x10
    // and neither of them set, and each must be treated as a colour display.
    for (uint16_t equipment : {uint16_t{0x4021}, uint16_t{0x4011}, uint16_t{0x4001}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "equipment 0x" << equipment);
        SimMachine machine;
        machine.equipment_word = equipment;
        // A marker value: it differs from the attribute drawn, so any lookup that stored its
        // result would be seen at the end.
        box_state.last_translated = 0x55;
        {
            InstalledMachine installed(machine);
            draw_box(SMALL_TOP_LEFT, SMALL_BOTTOM_RIGHT, 0x17, BOX_DOUBLE);
        }
        // Segment 0xB800 and status port 0x3DA belong to the colour adapter; a monochrome one uses
        // 0xB000 and 0x3BA.
        EXPECT_EQ(box_state.video_segment, 0xB800);
        EXPECT_EQ(box_state.crt_status_port, 0x3DA);
        for (Cell cell : border_cells(5, 10, 7, 16)) ASSERT_EQ(attribute(machine, cell), 0x17);
        EXPECT_EQ(box_state.last_translated, 0x55) << "a colour display looks nothing up";
    }
}

TEST(DrawBox, ABoxWithoutInsideOrOffTheScreenDrawsNothing) {
    // The first two boxes have distinct corners in the right order but no cell between opposite
    // edges, so the smallest accepted distance is two in both directions.
    const std::pair<uint16_t, uint16_t> boxes[] = {
        {0x050A, 0x0610},   // one row apart
        {0x050A, 0x070B},   // one column apart
        {0x0710, 0x050A},   // corners swapped
        {0x1600, 0x194F},   // bottom row 25 is off the screen
        {0x0000, 0x0250},   // column 80 is off the screen
    };
    for (auto box : boxes) {
        SCOPED_TRACE(testing::Message() << std::hex << box.first << "-" << box.second);
        SimMachine machine;
        // Taken before the call, so that only stores made by draw_box can move the count.
        uint32_t changes = machine.video.changes();
        InstalledMachine installed(machine);
        draw_box(box.first, box.second, 0x17, BOX_DOUBLE);
        EXPECT_EQ(machine.video.changes(), changes);
    }
}
}  // namespace
