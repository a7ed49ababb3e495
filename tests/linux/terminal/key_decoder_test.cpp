// tests/linux/terminal/key_decoder_test.cpp — terminal key bytes to the DOS console's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/terminal/key_decoder.h"

namespace {
// Every key the bytes make, as the DOS console would queue them, the input complete.
std::vector<int> decode_all(const std::string& bytes) {
    std::vector<int> out;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
    int at = 0, length = static_cast<int>(bytes.size());
    while (at < length) {
        DosKey key;
        // The third argument tells the decoder whether more bytes may still come. It is false
        // here, so a lone ESC is taken as the ESC key instead of being held back as the start of a
        // sequence.
        int used = decode_key(in + at, length - at, false, &key);
        // A result of 0 would leave `at` where it is and the loop would not end, so the failure is
        // recorded and the loop left. ASSERT_ macros return void and cannot be used in a function
        // that returns a vector.
        if (used <= 0) {
            ADD_FAILURE() << "complete input must always be taken";
            break;
        }
        at += used;
        // A key yields no byte, one byte or two. The euro sign is consumed with length 0, a letter
        // gives itself, and an extended key gives 0 and then its scan code, as Up gives 0, 72.
        for (int i = 0; i < key.length; ++i) out.push_back(key.bytes[i]);
    }
    return out;
}

TEST(KeyDecoder, KeysToDosBytes) {
    struct Case { const char* name; std::string bytes; std::vector<int> dos; };
    // Some literals are split, as in "\x1b" "A", because a hex escape would swallow a following
    // hex digit. The NUL rows pass a length, since a string built from a bare literal stops at the
    // first NUL.
    const std::vector<Case> cases = {
        {"ESC", "\x1b", {27}},
        {"F1 as ESC O P", "\x1bOP", {0, 59}},
        {"F1 as ESC [ 11 ~", "\x1b[11~", {0, 59}},
        {"F1 on the linux console", "\x1b[[A", {0, 59}},
        {"F5", "\x1b[15~", {0, 63}},
        {"F10", "\x1b[21~", {0, 68}},
        {"F11", "\x1b[23~", {0, 133}},
        {"F12", "\x1b[24~", {0, 134}},
        {"Up", "\x1b[A", {0, 72}},
        {"Down in application mode", "\x1bOB", {0, 80}},
        {"Right", "\x1b[C", {0, 77}},
        {"Left", "\x1b[D", {0, 75}},
        {"Ctrl+Left counts as Left", "\x1b[1;5D", {0, 75}},
        {"Ctrl+Del counts as Del, not as key 35", "\x1b[3;5~", {0, 83}},
        {"Home", "\x1b[H", {0, 71}},
        {"End as ESC [ 4 ~", "\x1b[4~", {0, 79}},
        {"PgUp", "\x1b[5~", {0, 73}},
        {"PgDn", "\x1b[6~", {0, 81}},
        {"Ins", "\x1b[2~", {0, 82}},
        {"Del", "\x1b[3~", {0, 83}},
        {"ESC then x in one read (or Alt+x as an ESC prefix)", "\x1bx", {27, 'x'}},
        {"ESC then A", "\x1b" "A", {27, 'A'}},
        {"ESC then 1", "\x1b" "1", {27, '1'}},
        {"ESC then a blank", "\x1b ", {27, ' '}},
        {"Ctrl-@, Ctrl-2 or Ctrl-Space (NUL)", std::string(1, '\0'), {0, 3}},
        {"NUL then a key", std::string("\0a", 2), {0, 3, 'a'}},
        {"Ctrl-C", "\x03", {3}},
        {"Ctrl-Z", "\x1a", {26}},
        {"Enter", "\r", {13}},
        {"Backspace", "\x7f", {8}},
        {"a typed letter", "y", {'y'}},
        {"e acute", "\xc3\xa9", {0x82}},
        {"a character the PC lacks", "\xe2\x82\xac", {}},
        {"an unknown sequence", "\x1b[99~", {}},
        {"two ESCs", "\x1b\x1b", {27, 27}},
        {"keys in one read", "a\x1b[Bb", {'a', 0, 80, 'b'}},
        {"ESC then a key of its own", "\x1b\r", {27, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_all(c.bytes), c.dos);
    }
}

TEST(KeyDecoder, WaitsForTheRestOfASequence) {
    // Each prefix could still grow into a key: "\x1b[11" needs only "~" to be F1, and "\xc3" is
    // the first byte of a two-byte UTF-8 character. With more input possible, 0 means that nothing
    // was consumed.
    for (std::string prefix : {"\x1b", "\x1b[", "\x1b[1", "\x1b[11", "\x1bO", "\x1b[[", "\xc3"}) {
        SCOPED_TRACE(prefix);
        DosKey key;
        EXPECT_EQ(decode_key(reinterpret_cast<const uint8_t*>(prefix.data()), static_cast<int>(prefix.size()), true, &key), 0);
    }
    // Once the wait is over, a lone ESC is the ESC key.
    const uint8_t esc[] = {27};
    DosKey key;
    EXPECT_EQ(decode_key(esc, 1, false, &key), 1);
    EXPECT_EQ(key.length, 1);
    EXPECT_EQ(key.bytes[0], 27);
}

TEST(KeyDecoder, NoiseIsBounded) {
    // Only the last key is checked, so the decoder is free in how it splits or drops the overlong
    // sequence, provided the "x" after it comes out whole.
    std::string noise = "\x1b[" + std::string(40, '1') + "~x";
    std::vector<int> keys = decode_all(noise);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), 'x');   // the next real key survives
    // Parameters that never end are dropped, not waited for while the terminal's buffer fills.
    std::string endless = "\x1b[" + std::string(40, '1');
    DosKey key;
    // Here more input is announced, yet the 42 bytes must not get the answer 0. Some are consumed
    // and no key is made of them.
    EXPECT_GT(decode_key(reinterpret_cast<const uint8_t*>(endless.data()), static_cast<int>(endless.size()), true, &key), 0);
    EXPECT_EQ(key.length, 0);
}
}  // namespace
