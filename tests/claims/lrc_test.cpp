// tests/claims/lrc_test.cpp — the frame's check byte and its place on the screen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "claims/claims.h"
#include "screen/screen.h"
#include "support/sim_fixture.h"

namespace {
// Pins down the check byte over a frame's 110 data bytes: their XOR without bit 7, with 33 added
// when the result is below 33. For "ab", 0x61 and 0x62 give 3, the 108 blanks cancel in pairs, and
// 3 becomes 36. The table compares compute_lrc(), which works on record_frame and the screen, with
// lrc_of(), which takes the bytes; the second test tries each value of a byte.
TEST(Lrc, SevenBitXorOfTheDataKeptAbove32AndShown) {
    struct Case { const char* name; std::string line; uint8_t lrc; const char* shown; };
    const Case cases[] = {
        {"an empty line", "", 33, "033"},
        {"110 letters A", std::string(110, 'A'), 33, "033"},
        {"ab", "ab", 36, "036"},
        {"!", "!", 34, "034"},
        {"_", "_", 127, "127"},
        {"abc", "abc", 64, "064"},
        {"a", "a", 65, "065"},
        {"0xE1: bit 7 does not count", "\xE1", 65, "065"},
        {"a CR's worth: 13 becomes 46", "-", 46, "046"},
        {"an XOR of exactly 33 stays (0x01 and 109 blanks)", "\x01", 33, "033"},
        {"an XOR of 32 is raised (NUL and 109 blanks)", std::string(1, '\0'), 65, "065"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        InstalledMachine installed(machine);
        console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
        // The padding counts: an odd number of blanks leaves 0x20 in the XOR, which is why "a"
        // gives 0x41, 65, and not 97.
        std::memset(record_frame.data, ' ', FRAME_DATA_BYTES);
        std::memcpy(record_frame.data, c.line.data(), c.line.size());
        compute_lrc();
        EXPECT_EQ(record_frame.lrc, c.lrc);
        EXPECT_EQ(lrc_of(record_frame.data), c.lrc);
        EXPECT_EQ(lrc_field(machine.video), c.shown);
    }
}

TEST(Lrc, NeverBelow33ForAnySingleByte) {
    uint8_t data[FRAME_DATA_BYTES];
    // With 109 blanks behind it, the byte gives an XOR of its low seven bits and 0x20, so the 256
    // values meet each of the 128 possible results twice. The counter is an int because a uint8_t
    // would never reach 256.
    for (int b = 0; b < 256; ++b) {
        std::memset(data, ' ', sizeof data);
        data[0] = static_cast<uint8_t>(b);
        uint8_t lrc = lrc_of(data);
        ASSERT_GE(lrc, 33) << b;
        ASSERT_LE(lrc, 127) << b;
    }
}
}  // namespace
