// tests/screen/main_screen_test.cpp — the main window: its picture, its opening, the cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen/screen.h"
#include "support/sim_fixture.h"

namespace {
// The two differ only in the text colour, 7 against 15, on the same background. The opening test
// relies on this difference to tell frame stores from clears and texts.
constexpr uint8_t FRAME = 0x17;
constexpr uint8_t INSIDE = 0x1F;

// The picture in UTF-8 as a reader sees it, the screen in code page 437.
std::string cp437(const std::string& utf8) {
    struct Glyph { const char* utf8; char byte; };
    const Glyph glyphs[] = {{"╔", '\xC9'}, {"═", '\xCD'}, {"╗", '\xBB'}, {"║", '\xBA'},
                            {"╚", '\xC8'}, {"╝", '\xBC'}, {"»", '\xAF'}};
    std::string out;
    // The index moves on by the whole UTF-8 length of a matched glyph or by a single byte
    // otherwise. A glyph missing from the table would be copied as several bytes and make its row
    // longer than 51 characters.
    for (size_t i = 0; i < utf8.size();) {
        bool matched = false;
        for (const Glyph& g : glyphs) {
            std::string u = g.utf8;
            if (utf8.compare(i, u.size(), u) == 0) {
                out += g.byte;
                i += u.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += utf8[i++];
    }
    return out;
}

// 13 rows of 51 characters, the size of the window from (16, 7) to (66, 19). No marker is shown,
// because it is not part of the freshly drawn window.
const char* const MAIN_WINDOW_PICTURE[] = {
    "╔═════════════════════════════════════════════════╗",
    "║                                                 ║",
    "║                   Q u i l n a                   ║",
    "║          Dividivid Ovivev Avuri Vodove          ║",
    "║                   Version 1.2                   ║",
    "║                                                 ║",
    "║        Send    ACK count  NAK count   LRC       ║",
    "║        Wait                                     ║",
    "║                                                 ║",
    "║                                                 ║",
    "║                                                 ║",
    "║                                                 ║",
    "╚═════════════════════════════════════════════════╝",
};

// What the driver does before it calls draw_main_screen.
void open_main_screen() {
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    console_text_colour(TEXT_COLOUR);
    console_background(BACKGROUND_COLOUR);
    // Hidden before the drawing starts, so the cursor is not seen during the opening.
    cursor_off();
    draw_main_screen();
}

// Takes 1-based positions within the window, not on the screen.
bool on_frame(int column, int row) { return row == 1 || row == 13 || column == 1 || column == 51; }

TEST(MainScreen, TheFinishedWindowInItsColours) {
    for (bool monochrome : {false, true}) {
        SCOPED_TRACE(monochrome ? "monochrome" : "colour");
        SimOptions options;
        options.monochrome = monochrome;
        SimMachine machine(options);
        {
            InstalledMachine installed(machine);
            open_main_screen();
        }
        for (int row = 1; row <= 13; ++row) {
            EXPECT_EQ(window_text(machine.video, 1, row, 51), cp437(MAIN_WINDOW_PICTURE[row - 1])) << "row " << row;
            for (int column = 1; column <= 51; ++column) {
                // On a monochrome display the box's 0x17 is translated to 0x07, while the
                // console's own 0x1F is stored as it is. That is why only the frame's expected
                // colour depends on the display.
                uint8_t frame = monochrome ? 0x07 : FRAME;
                ASSERT_EQ(window_attribute(machine.video, column, row), on_frame(column, row) ? frame : INSIDE)
                    << column << "," << row;
            }
        }
        EXPECT_EQ(machine.text_at(15, 7, 1), " ") << "nothing left of the window";
        EXPECT_EQ(machine.attribute_at(67, 19), 0x07) << "nothing right of the window";
    }
}

struct Store { int column, row; uint8_t attribute; Nanos at; };   // 1-based screen position

std::vector<Store> record_opening(SimMachine& machine) {
    std::vector<Store> stores;
    machine.on_video_store = [&](uint16_t offset, uint16_t cell) {
        // Besides the position it keeps the attribute, the high byte, to tell frames from other
        // stores, and the simulated time, to measure the pauses.
        stores.push_back({offset / 2 % 80 + 1, offset / 2 / 80 + 1, static_cast<uint8_t>(cell >> 8), machine.now()});
    };
    InstalledMachine installed(machine);
    open_main_screen();
    return stores;
}

TEST(MainScreen, OpensInSixGrowingFramesWithPausesBetween) {
    struct Window { int left, top, right, bottom; };
    // Each window encloses the one before it, and the last is the main window itself.
    const Window steps[] = {{38, 12, 44, 14}, {37, 11, 45, 15}, {34, 10, 48, 16},
                            {30, 9, 52, 17},  {24, 8, 58, 18},  {16, 7, 66, 19}};
    SimMachine machine;
    std::vector<Store> stores = record_opening(machine);

    // Runs of frame-coloured stores are the frames; everything else is the clears and the texts.
    std::vector<std::vector<Store>> frames;
    bool in_frame = false;
    // A new frame starts where a frame-coloured store follows one of another colour. This depends
    // on the clear between two frames: without its 0x1F stores, neighbouring frames would run
    // together and the count would not be six.
    for (const Store& s : stores) {
        if (s.attribute == FRAME) {
            if (!in_frame) frames.emplace_back();
            frames.back().push_back(s);
        }
        in_frame = s.attribute == FRAME;
    }
    ASSERT_EQ(frames.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i + 1);
        const Window& w = steps[i];
        // The side rows leave out the corners already counted in the top and bottom rows: the
        // first window gives 2 * 7 + 2 * 1 = 16 and the last 2 * 51 + 2 * 11 = 124.
        size_t border = 2 * (w.right - w.left + 1) + 2 * (w.bottom - w.top - 1);
        EXPECT_EQ(frames[i].size(), border);
        for (const Store& s : frames[i]) {
            bool on_edge = s.row == w.top || s.row == w.bottom || s.column == w.left || s.column == w.right;
            ASSERT_TRUE(on_edge && s.column >= w.left && s.column <= w.right && s.row >= w.top && s.row <= w.bottom)
                << s.column << "," << s.row;
        }
    }
    // The third frame reaches from column 34 to 48 and row 10 to 16.
    int left = 80, right = 0, top = 25, bottom = 0;
    // The limits start at the opposite ends of the screen, so the first store sets all four. This
    // shows that the frame reaches every edge, which the checks for each store above do not.
    for (const Store& s : frames[2]) {
        left = std::min(left, s.column), right = std::max(right, s.column);
        top = std::min(top, s.row), bottom = std::max(bottom, s.row);
    }
    EXPECT_EQ(std::vector<int>({left, top, right, bottom}), std::vector<int>({34, 10, 48, 16}));

    // 50 ms after each of the first five frames (and the next clear, a few hundred stores), none
    // after the sixth.
    for (int i = 0; i + 1 < 6; ++i) {
        // Measured from the last store of one frame to the first of the next, so it takes in both
        // the pause and the clear. The 1 ms of slack is for the clear.
        Nanos gap = frames[i + 1].front().at - frames[i].back().at;
        EXPECT_GE(gap, 50 * NANOS_PER_MS) << "after step " << i + 1;
        EXPECT_LT(gap, 51 * NANOS_PER_MS) << "after step " << i + 1;
    }
    // What follows the sixth frame is the clear and the texts; their taking less than 50 ms in all
    // rules out a sixth pause.
    EXPECT_LT(stores.back().at - frames[5].back().at, 50 * NANOS_PER_MS);
    // Five pauses of 50 ms make 250 ms.
    EXPECT_GE(machine.now(), 250 * NANOS_PER_MS);
}

TEST(MainScreen, NothingOutsideTheWindowIsStoredAndTheRestoreGivesTheCallersCellsBack) {
    SimMachine machine;
    machine.fill_screen_pattern();
    const VideoMemory before = machine.video;
    std::vector<Store> stores = record_opening(machine);
    for (const Store& s : stores)
        ASSERT_TRUE(s.column >= 16 && s.column <= 66 && s.row >= 7 && s.row <= 19) << s.column << "," << s.row;
    int restored;
    {
        InstalledMachine installed(machine);
        // The call takes no arguments: the cells under the window were put aside while it was
        // being opened, so the opening must come first.
        restored = restore_main_screen();
    }
    EXPECT_EQ(restored, 1);
    for (int i = 0; i < SCREEN_CELLS; ++i) ASSERT_EQ(machine.video.cells()[i], before.cells()[i]) << i;
}

TEST(MainScreen, TheCursorKeepsItsScanLinesAndOnlyItsHiddenBitChanges) {
    struct Case { uint16_t caller, hidden, shown; };
    // The second caller is hidden already. Hiding leaves its shape unchanged, and showing still
    // clears the bit, so the caller's hidden state is not remembered.
    const Case cases[] = {{0x0607, 0x2607, 0x0607}, {0x2607, 0x2607, 0x0607}, {0x000D, 0x200D, 0x000D},
                          {0x0B0C, 0x2B0C, 0x0B0C}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "caller's shape 0x" << c.caller);
        SimOptions options;
        options.cursor_shape = c.caller;
        SimMachine machine(options);
        InstalledMachine installed(machine);
        cursor_off();
        EXPECT_EQ(machine.video.cursor_shape(), c.hidden);
        cursor_on();
        EXPECT_EQ(machine.video.cursor_shape(), c.shown);
    }
}
}  // namespace
