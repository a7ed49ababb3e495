// tests/deverr/popup_test.cpp — the Abort/Retry/Ignore popup over the main window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deverr/deverr.h"
#include "driver/driver.h"
#include "platform/machine.h"
#include "screen/screen.h"
#include "support/sim_fixture.h"

namespace {
constexpr uint8_t INSIDE = 0x1F;
constexpr uint8_t POPUP_FRAME = 0x07;
const std::string CHOICES = "[A]bort  [R]etry  [I]gnore";

// The words go in and the choice comes out through globals, because the function run on the
// simulated machine takes no arguments. The -1 is none of the choices 0, 1 and 2, so a handler
// that did not return is noticed.
uint16_t error_word = 0, device_word = 0;
int answer = -1;

// The main window as the driver leaves it, then one critical error.
int popup_over_main_window() {
    transmission = TransmissionState{};   // not connected
    fresh_console();
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    console_text_colour(TEXT_COLOUR);
    console_background(BACKGROUND_COLOUR);
    // The cursor is hidden and the main window drawn before the handler is called, since what
    // stands on the screen at that moment is what the popup must put back.
    cursor_off();
    draw_main_screen();
    answer = device_error_handler(error_word, device_word);
    return 0;
}

// True on the border of the rectangle from 18,10 to 62,16. The range tests are needed because row
// 10 or column 18 alone would also match cells outside it.
bool on_popup_frame(int column, int row) {
    return (row == 10 || row == 16 || column == 18 || column == 62) && column >= 18 && column <= 62 && row >= 10 &&
           row <= 16;
}

TEST(DeviceErrorPopup, ShowsTheErrorCentredWithTheChoices) {
    // The top bit of the device word selects "Device error" with no drive. Otherwise its low byte
    // is the drive, 0 for A. Of the error word only the low byte counts: 0x1A0C gives code 12. The
    // column is 20 + 20 - length / 2 in whole numbers, so 33 characters start at 20 + 20 - 16 =
    // 24.
    struct Case { const char* name; uint16_t error, device; std::string line; int column; };
    const Case cases[] = {
        {"disk, not ready, drive A", 2, 0x0000, "Error: DEVICE NOT READY on drive A", 23},
        {"device, out of paper", 9, 0x8000, "Device error: PRINTER OUT OF PAPER", 23},
        {"the longest line", 9, 0x0000, "Error: PRINTER OUT OF PAPER on drive A", 21},
        {"drive C, only the error word's low byte", 0x1A0C, 0x0002, "Error: GENERAL FAILURE on drive C", 24},
        {"a code past the table", 16, 0x8004, "Device error: UNKNOWN ERROR", 27},
        {"code 15", 15, 0x0001, "Error: INVALID DISK CHANGE on drive B", 22},
    };
    for (bool monochrome : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (monochrome ? ", monochrome" : ""));
            SimOptions options;
            options.monochrome = monochrome;
            SimMachine machine(options);
            error_word = c.error;
            device_word = c.device;
            // No key is queued, so the simulation gives up at the popup's wait. The screen has
            // been kept by then, which is how the open popup can be examined.
            EXPECT_THROW(sim_run(machine, popup_over_main_window), SimFailure) << "it waits for a key";
            ASSERT_EQ(machine.screens_at_key_wait.size(), 1u);
            const VideoMemory& shown = machine.screens_at_key_wait[0];
            SimMachine view;
            view.video = shown;
            // Builds the whole 39-character field, blanks included, so that remains of an earlier
            // opening step beside the text would show. A line at column 23 gets 3 blanks before
            // it.
            std::string field = std::string(static_cast<size_t>(c.column - 20), ' ') + c.line;
            field += std::string(39 - field.size(), ' ');
            EXPECT_EQ(view.text_at(20, 12, 39), field);
            EXPECT_EQ(view.text_at(28, 14, 26), CHOICES);
            // Checks all 45 * 7 = 315 cells. ASSERT stops at the first wrong one instead of
            // reporting hundreds.
            for (int row = 10; row <= 16; ++row)
                for (int column = 18; column <= 62; ++column)
                    ASSERT_EQ(view.attribute_at(column, row), on_popup_frame(column, row) ? POPUP_FRAME : INSIDE)
                        << column << "," << row;
            EXPECT_EQ(view.text_at(18, 10, 1), "\xC9");
            EXPECT_EQ(view.text_at(62, 16, 1), "\xBC");
            // Column 16 still holds the main window's side and column 17 a blank, so the popup,
            // starting at 18, has not spread to the left.
            EXPECT_EQ(view.text_at(16, 10, 1), "\xBA") << "the main window's frame beside it";
            EXPECT_EQ(view.text_at(17, 10, 1), " ");
            EXPECT_TRUE(machine.tones.empty());
        }
    }
}

// One drawn frame: its cells as column and row counted from 1, and the times of its first and last
// store, from which the pauses are measured.
struct Frame { std::vector<std::pair<int, int>> cells; Nanos first, last; };

// Runs of popup-frame stores, in order, up to the wait for a key.
std::vector<Frame> popup_frames(SimMachine& machine) {
    // Consecutive stores with the frame attribute make up one frame, and a store with another
    // attribute closes it. The method therefore relies on something else being stored between two
    // frames.
    std::vector<Frame> frames;
    bool in_frame = false;
    machine.on_video_store = [&](uint16_t offset, uint16_t cell) {
        bool frame = (cell >> 8) == POPUP_FRAME;
        if (frame && !in_frame) frames.push_back(Frame{{}, machine.now(), 0});
        if (frame) {
            // Turns the byte offset into column and row: 1834 / 2 = 917, whose remainder by 80 is
            // 37 and quotient 11, hence column 38 and row 12, the first step's corner.
            frames.back().cells.push_back({offset / 2 % 80 + 1, offset / 2 / 80 + 1});
            frames.back().last = machine.now();
        }
        in_frame = frame;
    };
    EXPECT_THROW(sim_run(machine, popup_over_main_window), SimFailure);
    // The hook refers to this function's local variables, so it must be removed before they go out
    // of scope.
    machine.on_video_store = nullptr;
    return frames;
}

TEST(DeviceErrorPopup, OpensInFourFramesEachFollowedBy30ms) {
    struct Window { int left, top, right, bottom; };
    const Window steps[] = {{38, 12, 44, 14}, {37, 11, 45, 15}, {27, 10, 55, 16}, {18, 10, 62, 16}};
    SimMachine machine;
    error_word = 2;
    device_word = 0;
    std::vector<Frame> frames = popup_frames(machine);
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i + 1);
        const Window& w = steps[i];
        // Top and bottom count in full, the sides without their corners: the first step has 2 * 7
        // + 2 * 1 = 16 cells, the last 2 * 45 + 2 * 5 = 100.
        EXPECT_EQ(frames[i].cells.size(), static_cast<size_t>(2 * (w.right - w.left + 1) + 2 * (w.bottom - w.top - 1)));
        for (auto cell : frames[i].cells) {
            bool on_edge = cell.second == w.top || cell.second == w.bottom || cell.first == w.left || cell.first == w.right;
            ASSERT_TRUE(on_edge) << cell.first << "," << cell.second;
        }
        if (i > 0) {
            // Measured from the last store of one frame to the first of the next, so the time
            // spent drawing a frame does not count towards its pause.
            EXPECT_GE(frames[i].first - frames[i - 1].last, 30 * NANOS_PER_MS);
            EXPECT_LT(frames[i].first - frames[i - 1].last, 31 * NANOS_PER_MS);
        }
    }
    // The pause follows the last frame too, before the waiting for a key.
    EXPECT_GE(machine.now() - frames[3].last, 30 * NANOS_PER_MS);
    // The clock stands where the run broke off, at the wait for a key, so this difference is the
    // pause after the fourth frame.
    EXPECT_LT(machine.now() - frames[3].last, 31 * NANOS_PER_MS);
}

TEST(DeviceErrorPopup, EachLetterInEitherCaseChoosesAndPutsTheScreenBack) {
    // The choices are the values DOS expects from a critical error handler: 0 to ignore, 1 to
    // retry, 2 to abort.
    struct Case { uint8_t key; int choice; };
    const Case cases[] = {{'a', 2}, {'A', 2}, {'r', 1}, {'R', 1}, {'i', 0}, {'I', 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key);
        SimMachine machine;
        machine.fill_screen_pattern();
        error_word = 2;
        device_word = 0;
        machine.key(c.key);
        answer = -1;
        EXPECT_EQ(sim_run(machine, [] {
            popup_over_main_window();
            // The main window is the console's window again, its cursor at the top left.
            console_write("#");
            return 0;
        }), 0);
        EXPECT_EQ(answer, c.choice);
        // The # replaces the window's top left corner and the frame's horizontal line follows it.
        // This holds only if the popup gave back the window's limits as well as its cells.
        EXPECT_EQ(window_text(machine.video, 1, 1, 2), "#\xCD");
        // Under the popup the main window stands as it was.
        SimMachine reference;
        reference.fill_screen_pattern();
        {
            // The console calls take no machine, so the reference has to be the installed one
            // while they draw. The same steps run here without a popup, giving the screen the
            // other run must end with.
            InstalledMachine installed(reference);
            console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
            console_text_colour(TEXT_COLOUR);
            console_background(BACKGROUND_COLOUR);
            draw_main_screen();
            console_goto(1, 1);
            console_write("#");
        }
        for (int i = 0; i < SCREEN_CELLS; ++i) ASSERT_EQ(machine.video.cells()[i], reference.video.cells()[i]) << i;
        EXPECT_TRUE(machine.tones.empty());
        EXPECT_EQ(machine.uart_accesses(), 0u) << "not connected: no hang-up";
    }
}

TEST(DeviceErrorPopup, EveryOtherKeyLeavesItWaitingWithNothingShownOrSounded) {
    SimMachine machine;
    error_word = 2;
    device_word = 0;
    const uint8_t others[] = {'x', 'q', ' ', '\r', 3, 27, 26, 'b', '1'};
    for (uint8_t key : others) machine.key(key);
    // F7, Ins, PgUp, Ctrl-F4, Ctrl-PrtSc, Alt-F2: their scan codes are the codes of A R I a r i.
    const uint8_t scans[] = {65, 82, 73, 97, 114, 105};
    for (uint8_t scan : scans) machine.extended_key(scan);
    machine.key('r');
    answer = -1;
    EXPECT_EQ(sim_run(machine, popup_over_main_window), 0);
    EXPECT_EQ(answer, 1) << "only the final r chose";
    // An extended key arrives as a 0 and then its scan code, and the popup waits for both: 9 + 2 *
    // 6 + 1 = 22 waits. Were the second byte taken for a key of its own, scan code 65 would count
    // as A and abort.
    ASSERT_EQ(machine.screens_at_key_wait.size(), 9u + 2 * 6 + 1);
    for (size_t i = 1; i < machine.screens_at_key_wait.size(); ++i) {
        const VideoMemory& a = machine.screens_at_key_wait[0];
        const VideoMemory& b = machine.screens_at_key_wait[i];
        ASSERT_EQ(std::memcmp(a.cells(), b.cells(), sizeof(uint16_t) * SCREEN_CELLS), 0) << "wait " << i;
    }
    EXPECT_TRUE(machine.tones.empty());
}

TEST(CenterText, CentresAmongBlanksAndEndsTheField) {
    // The text starts at width / 2 - length / 2 in whole numbers and the field is filled to width
    // - 1 characters: "abcd" in 10 gets 5 - 2 = 3 blanks before it and 2 after. A text of width -
    // 1 or more starts at the left edge.
    struct Case { int width; const char* text; std::string field; };
    const Case cases[] = {
        {40, "", std::string(39, ' ')},
        {40, "ab", std::string(19, ' ') + "ab" + std::string(18, ' ')},
        {40, "abc", std::string(19, ' ') + "abc" + std::string(17, ' ')},
        {10, "abcd", "   abcd  "},
        {10, "abcdefghi", "abcdefghi"},
        {10, "abcdefghijkl", "abcdefghi"},   // too long: cut, never past the field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char field[64];
        std::memset(field, '#', sizeof field);
        center_text(field, c.width, c.text);
        EXPECT_EQ(std::string(field), c.field);
        // The characters and the closing zero take exactly width bytes, so the byte at index width
        // must still hold the fill character.
        EXPECT_EQ(field[c.width], '#') << "nothing past the field";
    }
}
}  // namespace
