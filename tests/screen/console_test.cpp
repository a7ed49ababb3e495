// tests/screen/console_test.cpp — the console facility over video memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/screen.h"
#include "support/sim_fixture.h"

namespace {
// The body is a plain function pointer, so the lambdas passed in can't capture. Tests that need a
// value back from the body therefore use static locals. The result is the sum of the two runs'
// results.
int run(SimMachine& machine, int (*body)()) {
    return sim_run(machine, [] { fresh_console(); return 0; }) + sim_run(machine, body);
}

TEST(Console, TextGoesToTheWindowInTheCurrentColours) {
    SimMachine machine;
    run(machine, [] {
        console_window(16, 7, 66, 19);
        console_text_colour(15);
        console_background(1);
        // Positions are column then row, 1-based within the window: (6, 10) in a window starting
        // at (16, 7) is screen column 16 + 6 - 1 = 21, row 7 + 10 - 1 = 16.
        console_goto(6, 10);
        console_write("    ERROR - Configure file not found.    ");
        return 0;
    });
    EXPECT_EQ(machine.text_at(21, 16, 41), "    ERROR - Configure file not found.    ");
    // Background 1 in the high four bits and text colour 15 in the low four make 0x1F. The text is
    // 41 characters long, so it fills columns 21 to 61.
    EXPECT_EQ(machine.attribute_at(21, 16), 0x1F);
    EXPECT_EQ(machine.attribute_at(61, 16), 0x1F);
    EXPECT_EQ(machine.attribute_at(62, 16), 0x07) << "nothing past the text";
    // Window column 47 is screen column 62, 0-based 61.
    EXPECT_EQ(machine.video.cursor_column(), 61);
    EXPECT_EQ(machine.video.cursor_row(), 15);
}

TEST(Console, PositionsOutsideTheWindowAndBadWindowsAreIgnored) {
    SimMachine machine;
    run(machine, [] {
        console_window(16, 7, 66, 19);
        console_goto(3, 2);
        // The window is 66 - 16 + 1 = 51 columns wide and 19 - 7 + 1 = 13 rows high, so column 52
        // and row 14 are the first ones refused.
        console_goto(52, 1);      // one past the right edge
        console_goto(1, 14);      // one past the bottom
        console_goto(0, 5);
        console_window(70, 1, 60, 5);    // inverted
        console_window(1, 1, 81, 25);    // off the screen
        // The X shows both cursor and window at once: it lands at (18, 8) only if the position (3,
        // 2) and the window at (16, 7) both survived the refused calls.
        console_write("X");
        return 0;
    });
    EXPECT_EQ(machine.text_at(18, 8, 1), "X");
}

TEST(Console, ClearFillsTheWindowOnly) {
    SimMachine machine;
    machine.fill_screen_pattern();
    // A second machine with the same pattern and no console calls stands for the untouched screen.
    SimMachine reference;
    reference.fill_screen_pattern();
    run(machine, [] {
        console_window(38, 12, 44, 14);
        console_text_colour(15);
        console_background(1);
        // Moves the cursor off the corner first; otherwise the check that clearing homes it would
        // prove nothing.
        console_goto(4, 2);
        console_clear();
        return 0;
    });
    EXPECT_EQ(machine.video.cursor_column(), 37) << "the cursor homed to the window's corner";
    EXPECT_EQ(machine.video.cursor_row(), 11);
    for (int row = 1; row <= 25; ++row)
        for (int column = 1; column <= 80; ++column) {
            // The bounds repeat the window in 1-based screen positions, while video.cell counts
            // from 0, hence the - 1 on both arguments.
            bool inside = column >= 38 && column <= 44 && row >= 12 && row <= 14;
            uint16_t cell = machine.video.cell(column - 1, row - 1);
            if (inside)
                EXPECT_EQ(cell, 0x1F20) << column << "," << row;
            else
                EXPECT_EQ(cell, reference.video.cell(column - 1, row - 1)) << column << "," << row;
        }
}

TEST(Console, NumbersInBothFormats) {
    SimMachine machine;
    run(machine, [] {
        console_goto(1, 1);
        console_write_number("%05d", 42);
        console_goto(1, 2);
        console_write_number("%03d", 7);
        console_goto(1, 3);
        // The width is a minimum filled with zeros: 7 becomes 007, while 127 already has three
        // digits and gets none.
        console_write_number("%03d", 127);
        return 0;
    });
    EXPECT_EQ(machine.text_at(1, 1, 5), "00042");
    EXPECT_EQ(machine.text_at(1, 2, 3), "007");
    EXPECT_EQ(machine.text_at(1, 3, 3), "127");
}

TEST(Console, SaveThenRestoreGivesEveryCellBack) {
    SimMachine machine;
    machine.fill_screen_pattern();
    SimMachine reference;
    reference.fill_screen_pattern();
    // Static because the body below can't capture. Both are used by the body and read again after
    // the run.
    static std::vector<uint8_t> buffer;
    static int restored;
    // 51 columns by 13 rows at two bytes a cell, 1326 bytes. The console is given only a pointer,
    // so the caller must provide room for the whole area.
    buffer.assign(51 * 13 * 2, 0);
    run(machine, [] {
        console_save(16, 7, 66, 19, buffer.data());
        console_window(16, 7, 66, 19);
        // Clearing and writing spoil the saved area, so a restore that did nothing would be
        // caught.
        console_clear();
        console_write("scribble");
        restored = console_restore(16, 7, 66, 19, buffer.data());
        return 0;
    });
    EXPECT_EQ(restored, 1);
    // Screen position (16, 7) is cell (15, 6) counted from 0.
    EXPECT_EQ(buffer[0], reference.video.cell(15, 6) & 0xFF) << "character first";
    EXPECT_EQ(buffer[1], reference.video.cell(15, 6) >> 8) << "then attribute";
    EXPECT_EQ(buffer[2], reference.video.cell(16, 6) & 0xFF) << "row by row, left to right";
    // The whole screen is compared, which also catches a restore that spills past the saved area.
    for (int i = 0; i < SCREEN_CELLS; ++i) ASSERT_EQ(machine.video.cells()[i], reference.video.cells()[i]) << i;
}

TEST(Console, TheWaitForAKeyHandsOverOneByteAtATime) {
    SimMachine machine;
    machine.extended_key(71);
    machine.key('r');
    static uint8_t bytes[3];
    run(machine, [] {
        // An extended key takes two calls, a zero and then its code 71, while an ordinary key
        // takes one. Two keys thus fill the three bytes, and a caller that gets zero must call
        // again for the code.
        for (uint8_t& b : bytes) b = console_wait_key();
        return 0;
    });
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 71);
    EXPECT_EQ(bytes[2], 'r');
}
}  // namespace
