// tests/frame/frame_test.cpp — the one judgement of a whole frame that the simulated carrier and
// the receiver share: its LRC right and its CR last.
#include <gtest/gtest.h>

#include <string>

#include "frame/frame.h"

namespace {
std::string frame_of(const std::string& line) {
    std::string f = line + std::string(FRAME_DATA_BYTES - line.size(), ' ');
    f += static_cast<char>(lrc_of(reinterpret_cast<const uint8_t*>(f.data())));
    return f + '\r';
}

TEST(Frame, GoodOnlyWithItsLrcAndItsCr) {
    struct Case { const char* name; std::string frame; bool good; };
    std::string wrong_lrc = frame_of("abc"), wrong_cr = frame_of("abc"), eight_bit = frame_of("a");
    wrong_lrc[FRAME_LRC_AT] = static_cast<char>(wrong_lrc[FRAME_LRC_AT] + 1);
    wrong_cr[FRAME_BYTES - 1] = '\n';
    eight_bit[0] = static_cast<char>(0xE1);   // the same LRC: bit 7 does not count
    const Case cases[] = {
        {"a frame as the program builds it", frame_of("abc"), true},
        {"an empty line", frame_of(""), true},
        {"a wrong LRC", wrong_lrc, false},
        {"LF in place of the CR", wrong_cr, false},
        {"bit 7 set in a data byte", eight_bit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_good(reinterpret_cast<const uint8_t*>(c.frame.data())), c.good);
    }
}
}  // namespace
